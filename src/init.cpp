// init.cpp: registration of the native entry points with R (R looks for it at
// the top of src).
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// Gives R a table of native routines when the library is loaded, so that .Call can find an entry
// point by name and check its argument count. The C linkage keeps the names unmangled, and the
// declarations supply the addresses the table stores. The load hook then passes the table to R and
// turns off the search for unlisted symbols. An entry point that gains an argument must change in
// its declaration and in its row alike.
extern "C" SEXP runModel(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP logp(SEXP, SEXP);
extern "C" SEXP dispatchUnmapped(SEXP);
extern "C" SEXP updateNodeChecked(SEXP, SEXP, SEXP);
extern "C" SEXP runSweep(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP updateNames();
extern "C" SEXP runJoint(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP logpNode(SEXP, SEXP, SEXP);
extern "C" SEXP setNodeValues(SEXP, SEXP);
extern "C" SEXP collectMessages(SEXP);
extern "C" SEXP lastMessage();
extern "C" SEXP freshStorage(SEXP);
extern "C" SEXP sameObject(SEXP, SEXP);
extern "C" SEXP registerObserved(SEXP);
extern "C" SEXP observedNodes();
extern "C" SEXP namesBoundTo(SEXP, SEXP);
extern "C" SEXP stopRun();
extern "C" SEXP dropTraceColumn(SEXP);
extern "C" SEXP expressionOps();
extern "C" SEXP pointwiseLogLik(SEXP, SEXP, SEXP, SEXP, SEXP);
extern "C" SEXP modelEdges(SEXP, SEXP);
extern "C" SEXP failedNode();

// The cast to DL_FUNC drops the signature, so the compiler cannot notice a wrong count here. R
// compares the number with the arguments of each .Call. The row of NULLs ends the table and must
// stay last, since no length is passed.
static const R_CallMethodDef call_methods[] = {
    {"runModel", (DL_FUNC)&runModel, 5},
    {"logp", (DL_FUNC)&logp, 2},
    {"dispatchUnmapped", (DL_FUNC)&dispatchUnmapped, 1},
    {"updateNodeChecked", (DL_FUNC)&updateNodeChecked, 3},
    {"runSweep", (DL_FUNC)&runSweep, 6},
    {"updateNames", (DL_FUNC)&updateNames, 0},
    {"runJoint", (DL_FUNC)&runJoint, 6},
    {"logpNode", (DL_FUNC)&logpNode, 3},
    {"setNodeValues", (DL_FUNC)&setNodeValues, 2},
    {"collectMessages", (DL_FUNC)&collectMessages, 1},
    {"lastMessage", (DL_FUNC)&lastMessage, 0},
    {"freshStorage", (DL_FUNC)&freshStorage, 1},
    {"sameObject", (DL_FUNC)&sameObject, 2},
    {"registerObserved", (DL_FUNC)&registerObserved, 1},
    {"observedNodes", (DL_FUNC)&observedNodes, 0},
    {"namesBoundTo", (DL_FUNC)&namesBoundTo, 2},
    {"stopRun", (DL_FUNC)&stopRun, 0},
    {"dropTraceColumn", (DL_FUNC)&dropTraceColumn, 1},
    {"expressionOps", (DL_FUNC)&expressionOps, 0},
    {"pointwiseLogLik", (DL_FUNC)&pointwiseLogLik, 5},
    {"modelEdges", (DL_FUNC)&modelEdges, 2},
    {"failedNode", (DL_FUNC)&failedNode, 0},
    {NULL, NULL, 0}};

// R finds this hook by its name, R_init_ followed by the library's name, so renaming either one
// alone leaves the routines unregistered.
extern "C" void R_init_tessel(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // With dynamic lookup off, a routine without a row above is not found by .Call.
  R_useDynamicSymbols(dll, FALSE);
  // FALSE still lets R code name a routine by a character string; TRUE would demand symbol
  // objects.
  R_forceSymbols(dll, FALSE);
}
