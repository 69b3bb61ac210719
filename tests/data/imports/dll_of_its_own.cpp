// A fixture for tools/check_imports.sh: a DLL that Windows does not ship.
extern "C" __declspec(dllexport) int fixture_answer() {
    return 42;
}
