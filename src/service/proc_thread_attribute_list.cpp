/*
 * Owns a process-thread attribute list in process-heap memory. Initialize sizes the list,
 * allocates it and then initialises it, and the destructor undoes these steps in reverse.
 */
#include "service/proc_thread_attribute_list.h"

namespace terminal_collector {

ProcThreadAttributeListHolder::~ProcThreadAttributeListHolder() {
    if (initialized_) {
        ::DeleteProcThreadAttributeList(list_);
    }
    if (list_ != nullptr) {
        ::HeapFree(::GetProcessHeap(), 0, list_);
    }
}

bool ProcThreadAttributeListHolder::Initialize(DWORD attribute_count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, attribute_count, 0, &size);
    // The sizing call only fills in size, so a zero means the needed size is unknown.
    if (size == 0) {
        return false;
    }
    list_ = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
    if (list_ == nullptr) {
        return false;
    }
    if (!::InitializeProcThreadAttributeList(list_, attribute_count, 0, &size)) {
        // On failure initialized_ stays false, so the destructor frees the memory without deleting
        // the list.
        return false;
    }
    initialized_ = true;
    return true;
}

}  // namespace terminal_collector
