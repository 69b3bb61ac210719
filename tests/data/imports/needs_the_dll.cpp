// A fixture for tools/check_imports.sh: a program that imports a DLL of its own and is
// linked without ASLR, which the check must both name.
extern "C" __declspec(dllimport) int fixture_answer();

int main() {
    return fixture_answer() == 42 ? 0 : 1;
}
