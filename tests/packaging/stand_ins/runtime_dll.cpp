// Stands in for a runtime DLL that the build is handed to ship beside the vendor library; its
// one export is named by the build.
extern "C" __declspec(dllexport) int TALLOWGATE_RUNTIME_EXPORT() {
    return 1;
}
