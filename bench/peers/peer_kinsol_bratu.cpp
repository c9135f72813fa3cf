// KINSOL with KLU on the Bratu problem u'' + e^u = 0 on (0, 1), u = 0 at both
// ends, as N central-difference rows (u_{i-1} - 2 u_i + u_{i+1}) / h^2 +
// e^{u_i} = 0 with h = 1 / (N + 1), from u = 0, exact Newton (a fresh
// Jacobian every iteration), stopping on rows scaled by h^2.
// Usage: peer_kinsol_bratu N OUT_STATE_FILE
#include <kinsol/kinsol.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <cmath>
#include <cstdlib>

#include "peer_common.hpp"

namespace {

struct Bratu {
  sunindextype n;
  double inv_h2;
};

int residual(N_Vector uv, N_Vector fv, void* data) {
  const auto& B = *static_cast<Bratu*>(data);
  const double* u = N_VGetArrayPointer(uv);
  double* f = N_VGetArrayPointer(fv);
  for (sunindextype i = 0; i < B.n; ++i) {
    const double left = i > 0 ? u[i - 1] : 0.0;
    const double right = i + 1 < B.n ? u[i + 1] : 0.0;
    f[i] = (left - 2.0 * u[i] + right) * B.inv_h2 + std::exp(u[i]);
  }
  return 0;
}

int jacobian(N_Vector uv, N_Vector, SUNMatrix J, void* data, N_Vector, N_Vector) {
  const auto& B = *static_cast<Bratu*>(data);
  const double* u = N_VGetArrayPointer(uv);
  sunindextype* colptr = SUNSparseMatrix_IndexPointers(J);
  sunindextype* rowval = SUNSparseMatrix_IndexValues(J);
  double* val = SUNSparseMatrix_Data(J);
  sunindextype nz = 0;
  for (sunindextype k = 0; k < B.n; ++k) {
    colptr[k] = nz;
    if (k > 0) {
      rowval[nz] = k - 1;
      val[nz++] = B.inv_h2;
    }
    rowval[nz] = k;
    val[nz++] = -2.0 * B.inv_h2 + std::exp(u[k]);
    if (k + 1 < B.n) {
      rowval[nz] = k + 1;
      val[nz++] = B.inv_h2;
    }
  }
  colptr[B.n] = nz;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: peer_kinsol_bratu N OUT_STATE_FILE\n");
    return 2;
  }
  const double start = peer::now_s();
  const sunindextype n = std::atoll(argv[1]);
  const double h = 1.0 / double(n + 1);
  Bratu B{n, 1.0 / (h * h)};
  SUNContext ctx = nullptr;
  SUNContext_Create(nullptr, &ctx);
  N_Vector u = N_VNew_Serial(n, ctx);
  N_Vector uscale = N_VNew_Serial(n, ctx);
  N_Vector fscale = N_VNew_Serial(n, ctx);
  N_VConst(0.0, u);
  N_VConst(1.0, uscale);
  // Each row's terms are of the size 1/h^2: its residual is measured in
  // units of that scale (fscale = h^2). The source term e^u is then only h^2
  // in those units, so the residual tolerance sits just above the rows'
  // round-off (a few units of 1e-16 on terms of order 0.1), not at KINSOL's
  // default, which u = 0 would already pass.
  N_VConst(h * h, fscale);
  void* mem = KINCreate(ctx);
  KINInit(mem, residual, u);
  KINSetUserData(mem, &B);
  KINSetMaxSetupCalls(mem, 1);
  KINSetFuncNormTol(mem, 1e-16);
  KINSetScaledStepTol(mem, 1e-12);
  KINSetMaxNewtonStep(mem, 1e30);  // the default caps the 2-norm of a step near 1 from u = 0
  SUNMatrix A = SUNSparseMatrix(n, n, 3 * n, CSC_MAT, ctx);
  SUNLinearSolver LS = SUNLinSol_KLU(u, A, ctx);
  KINSetLinearSolver(mem, LS, A);
  KINSetJacFn(mem, jacobian);
  const int flag = KINSol(mem, u, KIN_LINESEARCH, uscale, fscale);
  long iters = 0, setups = 0;
  KINGetNumNonlinSolvIters(mem, &iters);
  KINGetNumJacEvals(mem, &setups);
  const double seconds = peer::now_s() - start;
  const bool wrote = peer::write_state(argv[2], N_VGetArrayPointer(u), size_t(n));
  std::printf("peer ok=%d flag=%d time_s=%.6f steps=%ld newton=%ld factorisations=%ld peak_kb=%ld\n",
              flag >= 0 && wrote ? 1 : 0, flag, seconds, iters, iters, setups, peer::peak_rss_kb());
  KINFree(&mem);
  SUNLinSolFree(LS);
  SUNMatDestroy(A);
  N_VDestroy(u);
  N_VDestroy(uscale);
  N_VDestroy(fscale);
  SUNContext_Free(&ctx);
  return flag >= 0 ? 0 : 1;
}
