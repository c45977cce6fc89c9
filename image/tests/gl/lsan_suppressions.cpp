// Mesa's GBM loader and the DRI drivers it probes keep allocations for the life of the process;
// they are not ours, so the leak checker leaves them out.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libgbm.so\n"
           "leak:_dri.so\n";
}
