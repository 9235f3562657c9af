#pragma once

// The clients that pipe_server_tests plays in a copy of itself elsewhere, which the service's
// client check must refuse. Each takes the pipe name as its next argument.
namespace terminal_collector::testing {

// The program's console health request, trusting whoever serves the pipe; prints and exits as
// the program's console mode does.
inline constexpr char kConsoleHealthArgument[] = "--console-health-of-any-server";

// Connects and reads one reply without writing anything; prints the payload, exit 0 on a reply.
inline constexpr char kReadReplyWithoutWritingArgument[] = "--read-reply-without-writing";

}  // namespace terminal_collector::testing
