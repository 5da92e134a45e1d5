// Forced into every file of a build by presets_test.sh, so that the build
// meets a warning the project's own flags leave off: with -Wnull-dereference
// GCC sees the read through a null pointer below. The attribute makes GCC
// compile the function although nothing calls it.
[[gnu::used]] static int nullDereferenceProbe(int* p) { return p == nullptr ? *p : 0; }
