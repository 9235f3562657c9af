#pragma once

#include <windows.h>

namespace terminal_collector {

// Owner of a process-thread attribute list on the process heap. The list is deleted only
// when it was initialised; the memory is freed in any case.
class ProcThreadAttributeListHolder {
public:
    ProcThreadAttributeListHolder() = default;
    ~ProcThreadAttributeListHolder();
    ProcThreadAttributeListHolder(const ProcThreadAttributeListHolder&) = delete;
    ProcThreadAttributeListHolder& operator=(const ProcThreadAttributeListHolder&) = delete;

    bool Initialize(DWORD attribute_count);
    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

private:
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool initialized_ = false;
};

}  // namespace terminal_collector
