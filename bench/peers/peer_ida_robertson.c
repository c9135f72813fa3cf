/* Robertson's problem as the DAE kivo solves (y1' = -0.04 y1 + 1e4 y2 y3,
 * y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2, 0 = y1 + y2 + y3 - 1) on SUNDIALS
 * IDA with a dense direct solver, to 4e10 at a scalar rtol = atol given on
 * the command line. Prints steps, residual evaluations and y at the end,
 * beside the reference y1(4e10) = 5.2083452e-8. Built with the benchmarks. */
#include <ida/ida.h>
#include <nvector/nvector_serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunmatrix/sunmatrix_dense.h>

static int res(realtype t, N_Vector y, N_Vector yp, N_Vector r, void* user) {
  (void)t;
  (void)user;
  realtype* v = N_VGetArrayPointer(y);
  realtype* d = N_VGetArrayPointer(yp);
  realtype* f = N_VGetArrayPointer(r);
  f[0] = d[0] - (-0.04 * v[0] + 1e4 * v[1] * v[2]);
  f[1] = d[1] - (0.04 * v[0] - 1e4 * v[1] * v[2] - 3e7 * v[1] * v[1]);
  f[2] = v[0] + v[1] + v[2] - 1.0;
  return 0;
}

int main(int argc, char** argv) {
  const double tol = argc > 1 ? atof(argv[1]) : 1e-8;
  const double tend = argc > 2 ? atof(argv[2]) : 4e10;
  SUNContext ctx;
  SUNContext_Create(NULL, &ctx);
  N_Vector y = N_VNew_Serial(3, ctx), yp = N_VNew_Serial(3, ctx), id = N_VNew_Serial(3, ctx);
  realtype* v = N_VGetArrayPointer(y);
  realtype* d = N_VGetArrayPointer(yp);
  v[0] = 1.0, v[1] = 0.0, v[2] = 0.0;
  d[0] = -0.04, d[1] = 0.04, d[2] = 0.0;
  realtype* k = N_VGetArrayPointer(id);
  k[0] = 1.0, k[1] = 1.0, k[2] = 0.0;
  void* mem = IDACreate(ctx);
  IDAInit(mem, res, 0.0, y, yp);
  IDASStolerances(mem, tol, tol);
  IDASetId(mem, id);
  IDASetMaxNumSteps(mem, 5000000);
  SUNMatrix a = SUNDenseMatrix(3, 3, ctx);
  SUNLinearSolver ls = SUNLinSol_Dense(y, a, ctx);
  IDASetLinearSolver(mem, ls, a);
  realtype t = 0.0;
  const int flag = IDASolve(mem, tend, &t, y, yp, IDA_NORMAL);
  long steps = 0, fevals = 0;
  IDAGetNumSteps(mem, &steps);
  IDAGetNumResEvals(mem, &fevals);
  printf("flag=%d t=%.6g steps=%ld res_evals=%ld y1=%.10e y2=%.10e y3=%.13f (y1 ref 5.2083452e-8)\n", flag, t, steps,
         fevals, v[0], v[1], v[2]);
  IDAFree(&mem);
  SUNLinSolFree(ls);
  SUNMatDestroy(a);
  N_VDestroy(y);
  N_VDestroy(yp);
  N_VDestroy(id);
  SUNContext_Free(&ctx);
  return flag < 0;
}
