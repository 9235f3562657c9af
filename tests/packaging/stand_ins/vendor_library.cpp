// A vendor library stand-in for release packages, never loaded: the package build reads only its
// import table and version resource. With TALLOWGATE_FOREIGN_RUNTIME it imports one function of
// each of the Visual C++ runtime's DLLs, which Windows does not ship.
#include <windows.h>

#ifdef TALLOWGATE_FOREIGN_RUNTIME
extern "C" __declspec(dllimport) int __vcrt_InitializeCriticalSectionEx();
extern "C" __declspec(dllimport) int _Query_perf_frequency();
#endif

extern "C" __declspec(dllexport) unsigned long StandInVersion() {
#ifdef TALLOWGATE_FOREIGN_RUNTIME
    return static_cast<unsigned long>(__vcrt_InitializeCriticalSectionEx() + _Query_perf_frequency());
#else
    return ::GetVersion();
#endif
}
