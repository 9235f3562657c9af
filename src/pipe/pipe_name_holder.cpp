/*
 * Tells whether some process serves a pipe name, and which, by opening it as a client: first for
 * reading, then for writing. A busy instance counts as held and gets one wait. A refused access
 * counts as held and moves on to the next access. Any other failure ends the search.
 */
#include "pipe/pipe_name_holder.h"

#include <iterator>

#include "platform/unique_handle.h"

namespace terminal_collector {

PipeNameHolder FindPipeNameHolder(const wchar_t* name, DWORD busy_wait_ms) {
    // Read access first; a holder that only lets clients write still has to let that in.
    constexpr DWORD kAccesses[] = {GENERIC_READ, GENERIC_WRITE};
    PipeNameHolder holder;
    bool waited = false;
    for (std::size_t access = 0; access < std::size(kAccesses);) {
        const UniqueHandle pipe(::CreateFileW(name, kAccesses[access], 0, nullptr, OPEN_EXISTING,
                                              SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
        if (pipe) {
            holder.held = true;
            ULONG server_process_id = 0;
            if (::GetNamedPipeServerProcessId(pipe.Get(), &server_process_id)) {
                holder.process_id = server_process_id;
            }
            return holder;
        }
        const DWORD error = ::GetLastError();
        // A busy instance is retried at the same access once, after the wait; a second busy
        // returns held with no process id.
        if (error == ERROR_PIPE_BUSY) {
            holder.held = true;
            if (waited) {
                return holder;
            }
            waited = true;
            ::WaitNamedPipeW(name, busy_wait_ms);
        } else if (error == ERROR_ACCESS_DENIED) {
            holder.held = true;
            ++access;
        } else {
            // Other errors, such as no pipe by that name, return whatever earlier attempts found.
            return holder;
        }
    }
    return holder;
}

}  // namespace terminal_collector
