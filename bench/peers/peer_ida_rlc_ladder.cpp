// IDA with KLU on an RLC ladder of M sections driven by a 1 V step: per
// section k the node u_k between the series R and L, the inductor current
// i_k and the shunt capacitor voltage v_k,
//   0 = u_k - v_{k-1} + R i_k,  L i_k' = u_k - v_k,  C v_k' = i_k - i_{k+1},
// v_0 = 1, i_{M+1} = 0, R = 0.1 ohm, L = 1 uH, C = 1 nF, over [0, 10 us].
// Usage: peer_ida_rlc_ladder M OUT_STATE_FILE [RTOL]  (atol = rtol)
#include <ida/ida.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cstdlib>

#include "peer_common.hpp"

namespace {

constexpr double kR = 0.1, kL = 1e-6, kC = 1e-9;

struct Ladder {
  sunindextype m;
};

int residual(double, N_Vector y, N_Vector yp, N_Vector r, void* data) {
  const sunindextype m = static_cast<Ladder*>(data)->m;
  const double* x = N_VGetArrayPointer(y);
  const double* xp = N_VGetArrayPointer(yp);
  double* f = N_VGetArrayPointer(r);
  for (sunindextype k = 0; k < m; ++k) {
    const double u = x[3 * k], i = x[3 * k + 1], v = x[3 * k + 2];
    const double v_prev = k == 0 ? 1.0 : x[3 * k - 1];
    const double i_next = k + 1 < m ? x[3 * k + 4] : 0.0;
    f[3 * k] = u - v_prev + kR * i;
    f[3 * k + 1] = kL * xp[3 * k + 1] - u + v;
    f[3 * k + 2] = kC * xp[3 * k + 2] - i + i_next;
  }
  return 0;
}

int jacobian(double, double cj, N_Vector, N_Vector, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector,
             N_Vector) {
  const sunindextype m = static_cast<Ladder*>(data)->m;
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rowval = SUNSparseMatrix_IndexValues(J);
  double* val = SUNSparseMatrix_Data(J);
  sunindextype nz = 0;
  auto put = [&](sunindextype row, double v) {
    rowval[nz] = row;
    val[nz++] = v;
  };
  for (sunindextype k = 0; k < m; ++k) {
    const sunindextype ru = 3 * k, ri = 3 * k + 1, rv = 3 * k + 2;
    colptr[3 * k] = nz;  // u_k
    put(ru, 1.0);
    put(ri, -1.0);
    colptr[3 * k + 1] = nz;  // i_k
    if (k > 0) put(rv - 3, 1.0);
    put(ru, kR);
    put(ri, cj * kL);
    put(rv, -1.0);
    colptr[3 * k + 2] = nz;  // v_k
    put(ri, 1.0);
    put(rv, cj * kC);
    if (k + 1 < m) put(ru + 3, -1.0);
  }
  colptr[3 * m] = nz;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: peer_ida_rlc_ladder M OUT_STATE_FILE [RTOL]\n");
    return 2;
  }
  const double start = peer::now_s();
  Ladder L{std::atoll(argv[1])};
  const double tol = argc == 4 ? std::atof(argv[3]) : 1e-8;
  const sunindextype n = 3 * L.m;
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector y = N_VNew_Serial(n, ctx);
  N_Vector yp = N_VNew_Serial(n, ctx);
  N_Vector id = N_VNew_Serial(n, ctx);
  N_VConst(0.0, y);
  N_VConst(0.0, yp);
  for (sunindextype k = 0; k < L.m; ++k) {
    N_VGetArrayPointer(id)[3 * k] = 0.0;
    N_VGetArrayPointer(id)[3 * k + 1] = 1.0;
    N_VGetArrayPointer(id)[3 * k + 2] = 1.0;
  }
  // Consistent start: the step reaches the first node at once.
  N_VGetArrayPointer(y)[0] = 1.0;
  N_VGetArrayPointer(yp)[1] = 1.0 / kL;
  void* mem = IDACreate(ctx);
  IDAInit(mem, residual, 0.0, y, yp);
  IDASStolerances(mem, tol, tol);
  IDASetId(mem, id);
  IDASetUserData(mem, &L);
  IDASetMaxNumSteps(mem, 10000000);
  SUNMatrix A = SUNSparseMatrix(n, n, 9 * L.m, CSC_MAT, ctx);
  SUNLinearSolver LS = SUNLinSol_KLU(y, A, ctx);
  IDASetLinearSolver(mem, LS, A);
  IDASetJacFn(mem, jacobian);
  double tret = 0.0;
  const int flag = IDASolve(mem, 1e-5, &tret, y, yp, IDA_NORMAL);
  long steps = 0, nni = 0, setups = 0;
  IDAGetNumSteps(mem, &steps);
  IDAGetNumNonlinSolvIters(mem, &nni);
  IDAGetNumLinSolvSetups(mem, &setups);
  const double seconds = peer::now_s() - start;
  const bool wrote = peer::write_state(argv[2], N_VGetArrayPointer(y), size_t(n));
  std::printf("peer ok=%d time_s=%.6f steps=%ld newton=%ld factorisations=%ld peak_kb=%ld\n",
              flag >= 0 && wrote ? 1 : 0, seconds, steps, nni, setups, peer::peak_rss_kb());
  IDAFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(y);
  N_VDestroy(yp);
  N_VDestroy(id);
  SUNContext_Free(&ctx);
  return flag >= 0 ? 0 : 1;
}
