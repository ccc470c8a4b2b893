// OnlyInAComment is named here, in a comment of the native side: not a call.
const char* kPosted = "mod.PostedByNative()";
int OnlyATestCallsIt() { return 0; }  // a native function of the same name is no caller
