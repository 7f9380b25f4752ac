// brisquel._cpu: whether this CPU runs the tables module's build for
// x86-64-v3. Built for any x86-64 and asked before either build is loaded, as
// loading a build the CPU cannot run would kill the process, not raise.
#include <Python.h>

namespace {

bool runs_x86_64_v3() {
#if defined(__x86_64__) && defined(__GNUC__)
  // The compiler's check also asks the system whether it saves the AVX
  // registers on a switch, without which they cannot be used.
  __builtin_cpu_init();
  return __builtin_cpu_supports("x86-64-v3");
#else
  return false;
#endif
}

PyObject* x86_64_v3(PyObject*, PyObject*) { return PyBool_FromLong(runs_x86_64_v3()); }

PyMethodDef methods[] = {
    {"x86_64_v3", x86_64_v3, METH_NOARGS, "x86_64_v3() -> bool\n--\n\nWhether this CPU runs x86-64-v3 code."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "brisquel._cpu", "Which build of brisquel._tables this CPU runs.", 0, methods, slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__cpu() { return PyModuleDef_Init(&module_def); }
