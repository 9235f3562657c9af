#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "pipe/pipe_client.h"
#include "platform/product_names.h"

#include "platform/unique_handle.h"

// A stand-in for the service, played by a thread of the test process: one instance at a time,
// closed and created anew between clients. Clients given a permissive server check (and a
// fresh pipe name, see UniquePipeName) hear whatever a test needs the service to say; the
// program's own clients, which check who serves them, must hear nothing from it.
namespace terminal_collector::testing {

class StandInPipeServer {
public:
    // Called with each connected client's end of the pipe and the server's stop event, which is
    // set when the stand-in is destroyed; a handler that waits must wait on it too.
    using Handler = std::function<void(HANDLE pipe, HANDLE stop_event)>;

    // Serves up to `clients` clients on the pipe name, then closes the pipe. Check Listening()
    // before relying on it.
    explicit StandInPipeServer(Handler handler, int clients = 1, std::wstring pipe_name = kPipeName);
    ~StandInPipeServer();
    StandInPipeServer(const StandInPipeServer&) = delete;
    StandInPipeServer& operator=(const StandInPipeServer&) = delete;

    // Waits until the first instance exists.
    bool Listening(DWORD timeout_ms = 5000) const;
    // Clients that have connected so far.
    int Connections() const { return connections_.load(); }
    // The last failure of the stand-in itself (creating or connecting the instance), or 0.
    DWORD Failure() const { return failure_.load(); }

private:
    void Run(int clients);

    Handler handler_;
    std::wstring pipe_name_;
    UniqueHandle stop_;
    UniqueHandle listening_;
    UniqueHandle ended_;
    std::atomic<int> connections_{0};
    std::atomic<DWORD> failure_{0};
    std::thread thread_;
};

// Handler pieces for the stand-in's own side of a conversation (deadline in milliseconds
// from now): one request frame read, or one reply frame written and read by the client.
bool ReadRequestFrame(HANDLE pipe, HANDLE stop_event, std::string& payload, std::uint64_t timeout_ms = 10000);
bool WriteReplyFrame(HANDLE pipe, HANDLE stop_event, const std::string& payload, std::uint64_t timeout_ms = 10000);

// Writes raw bytes whatever they say, and waits until the client has read them.
bool WriteRawAndFlush(HANDLE pipe, HANDLE stop_event, const std::string& bytes, std::uint64_t timeout_ms = 10000);

// Everything the client writes until it closes its end (or the time is up).
std::string ReadUntilClientCloses(HANDLE pipe, HANDLE stop_event, std::uint64_t timeout_ms = 10000);

// A pipe name no other test uses, for a stand-in that needs no lock on the service's name.
std::wstring UniquePipeName();

// A client of that pipe that trusts whoever serves it.
PipeClientOptions TrustingClient(const std::wstring& pipe_name);

// A 4-byte little-endian frame length.
std::string FrameHeader(std::uint32_t length);

// The payload behind its frame length.
std::string Frame(const std::string& payload);

}  // namespace terminal_collector::testing
