// IDA with KLU on the RC ladder C_k v_k' = (v_{k-1} - v_k) - (v_k - v_{k+1}),
// R = 1, C_k = 1e-3 (1 + k mod 7), v_0 = 1 V, the last stage open-ended,
// v(0) = 0, over [0, 1] at rtol = atol = TOL (1e-8 unless given).
// Usage: peer_ida_rc_ladder N OUT_STATE_FILE [TOL]
#include <ida/ida.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cstdlib>

#include "peer_common.hpp"

namespace {

struct Ladder {
  sunindextype n;
  std::vector<double> c;
};

double cap(sunindextype k) { return 1e-3 * double(1 + (k + 1) % 7); }

int residual(double, N_Vector y, N_Vector yp, N_Vector r, void* data) {
  const auto& L = *static_cast<Ladder*>(data);
  const double* v = N_VGetArrayPointer(y);
  const double* vp = N_VGetArrayPointer(yp);
  double* f = N_VGetArrayPointer(r);
  for (sunindextype k = 0; k < L.n; ++k) {
    const double left = k == 0 ? 1.0 : v[k - 1];
    double in = left - v[k];
    if (k + 1 < L.n) in -= v[k] - v[k + 1];
    f[k] = L.c[k] * vp[k] - in;
  }
  return 0;
}

// dF/dv + cj dF/dv' in compressed columns: column k holds rows k-1, k, k+1.
int jacobian(double, double cj, N_Vector, N_Vector, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector,
             N_Vector) {
  const auto& L = *static_cast<Ladder*>(data);
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rowval = SUNSparseMatrix_IndexValues(J);
  double* val = SUNSparseMatrix_Data(J);
  sunindextype nz = 0;
  for (sunindextype k = 0; k < L.n; ++k) {
    colptr[k] = nz;
    if (k > 0) {
      rowval[nz] = k - 1;
      val[nz++] = -1.0;
    }
    rowval[nz] = k;
    val[nz++] = cj * L.c[k] + (k + 1 < L.n ? 2.0 : 1.0);
    if (k + 1 < L.n) {
      rowval[nz] = k + 1;
      val[nz++] = -1.0;
    }
  }
  colptr[L.n] = nz;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: peer_ida_rc_ladder N OUT_STATE_FILE [TOL]\n");
    return 2;
  }
  const double tol = argc == 4 ? std::atof(argv[3]) : 1e-8;  // rtol = atol
  const double start = peer::now_s();
  Ladder L{std::atoll(argv[1]), {}};
  for (sunindextype k = 0; k < L.n; ++k) L.c.push_back(cap(k));
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector y = N_VNew_Serial(L.n, ctx);
  N_Vector yp = N_VNew_Serial(L.n, ctx);
  N_VConst(0.0, y);
  N_VConst(0.0, yp);
  N_VGetArrayPointer(yp)[0] = 1.0 / L.c[0];  // consistent: only the first stage sees the source at t = 0
  void* mem = IDACreate(ctx);
  IDAInit(mem, residual, 0.0, y, yp);
  IDASStolerances(mem, tol, tol);
  IDASetUserData(mem, &L);
  IDASetMaxNumSteps(mem, 1000000);
  SUNMatrix A = SUNSparseMatrix(L.n, L.n, 3 * L.n, CSC_MAT, ctx);
  SUNLinearSolver LS = SUNLinSol_KLU(y, A, ctx);
  IDASetLinearSolver(mem, LS, A);
  IDASetJacFn(mem, jacobian);
  double tret = 0.0;
  const int flag = IDASolve(mem, 1.0, &tret, y, yp, IDA_NORMAL);
  long steps = 0, nni = 0, setups = 0;
  IDAGetNumSteps(mem, &steps);
  IDAGetNumNonlinSolvIters(mem, &nni);
  IDAGetNumLinSolvSetups(mem, &setups);
  const double seconds = peer::now_s() - start;
  const bool wrote = peer::write_state(argv[2], N_VGetArrayPointer(y), size_t(L.n));
  std::printf("peer ok=%d time_s=%.6f steps=%ld newton=%ld factorisations=%ld peak_kb=%ld\n",
              flag >= 0 && wrote ? 1 : 0, seconds, steps, nni, setups, peer::peak_rss_kb());
  IDAFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(y);
  N_VDestroy(yp);
  SUNContext_Free(&ctx);
  return flag >= 0 ? 0 : 1;
}
