// libFuzzer driver that embeds the interpreter and calls the module the way a
// Python caller does. The interpreter starts once (LLVMFuzzerInitialize), imports
// fuzz.targets (fuzz/targets.py) and looks up the function named by ZORV_FUZZ_TARGET; every
// input is handed to it as one bytes object. The target catches the exceptions
// a caller may legitimately see; anything else escaping it, or a wrong result
// it detects, aborts the run so that libFuzzer records the input.
//
// Run with ASAN_OPTIONS=detect_leaks=0:max_allocation_size_mb=512:allocator_may_return_null=1
// (the interpreter keeps objects alive at exit; lzma may reserve large
// dictionaries for a tiny input and must then fail with MemoryError).
#include <Python.h>

#include <cstdio>
#include <cstdlib>

#ifndef ZORV_PY_HOME
#error "ZORV_PY_HOME (the interpreter's prefix) must be defined"
#endif
#ifndef ZORV_PY_PATH
#error "ZORV_PY_PATH (the module folder, the tree's folder and site-packages) must be defined"
#endif

namespace {

PyObject* target = nullptr;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "py_fuzz: %s\n", what);
    if (PyErr_Occurred()) PyErr_Print();
    std::fflush(stderr);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every object through the C allocator, so that AddressSanitizer sees an
    // over-read of a bytes object instead of it landing inside an arena.
    PyPreConfig pre;
    PyPreConfig_InitPythonConfig(&pre);
    pre.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus st = Py_PreInitialize(&pre);
    if (PyStatus_Exception(st)) Py_ExitStatusException(st);

    PyConfig cfg;
    PyConfig_InitPythonConfig(&cfg);
    cfg.install_signal_handlers = 0;  // libFuzzer owns the signals
    cfg.site_import = 0;              // the folders are those of the search path below
    cfg.user_site_directory = 0;
    st = PyConfig_SetBytesString(&cfg, &cfg.home, ZORV_PY_HOME);
    // The colon-separated folders searched before the standard library, as PYTHONPATH's
    // would be: ZORV_FUZZ_PATH, or the module's build, the tree and site-packages.
    const char* env = std::getenv("ZORV_FUZZ_PATH");
    if (!PyStatus_Exception(st))
        st = PyConfig_SetBytesString(&cfg, &cfg.pythonpath_env, env && *env ? env : ZORV_PY_PATH);
    if (!PyStatus_Exception(st)) st = Py_InitializeFromConfig(&cfg);
    PyConfig_Clear(&cfg);
    if (PyStatus_Exception(st)) Py_ExitStatusException(st);

    const char* name = std::getenv("ZORV_FUZZ_TARGET");
    if (!name || !*name) die("set ZORV_FUZZ_TARGET to a function of fuzz/targets.py");
    PyObject* mod = PyImport_ImportModule("fuzz.targets");
    if (!mod) die("cannot import fuzz/targets.py");
    // The module under test must be the sanitized build, not an installed copy.
    PyObject* check = PyObject_CallMethod(mod, "check_module", nullptr);
    if (!check) die("targets.check_module failed");
    Py_DECREF(check);
    target = PyObject_GetAttrString(mod, name);
    Py_DECREF(mod);
    if (!target || !PyCallable_Check(target)) die("ZORV_FUZZ_TARGET names no function of fuzz/targets.py");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), Py_ssize_t(size));
    if (!b) die("cannot make the input bytes");
    PyObject* r = PyObject_CallOneArg(target, b);
    Py_DECREF(b);
    if (!r) die("the target raised an exception that a caller must never see");
    Py_DECREF(r);
    return 0;
}
