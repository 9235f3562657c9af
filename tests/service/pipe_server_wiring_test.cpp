#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "pipe/pipe_client.h"
#include "platform/product_names.h"
#include "platform/request_id_generator.h"
#include "platform/unique_handle.h"
#include "service/pipe_server.h"
#include "support/process_runner.h"
#include "support/stand_in_pipe_server.h"

// The service's pipe server as production wires it, on the service's own pipe name.
namespace terminal_collector {
namespace {

std::filesystem::path MissingLibrary() {
    return testing::BinaryDirectory() / L"no-vendor-library" / L"WinDataCollect.dll";
}

std::string HealthRequest() {
    return R"({"action":"health","protocol_version":1,"request_id":")" + GenerateRequestId() + "\"}";
}

TEST(PipeServerWiringTest, StopSetBeforeStartCreatesNoPipe) {
    {
        const UniqueHandle stop(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
        EXPECT_EQ(RunPipeServer(MissingLibrary(), stop.Get()), 0u);
        const PipeExchangeResult exchange = ExchangePipeRequest(HealthRequest(), testing::TrustingClient(kPipeName));
        EXPECT_FALSE(exchange.ok);
        EXPECT_EQ(exchange.error_code, "SERVICE_UNAVAILABLE");
        EXPECT_EQ(exchange.windows_error, 2u);
    }
    // With the name held by a one-instance stand-in, any attempt to create the pipe fails, so a
    // 0 from the server shows it never tried.
    const testing::StandInPipeServer holder([](HANDLE, HANDLE) {});
    ASSERT_TRUE(holder.Listening());
    const UniqueHandle second(::CreateNamedPipeW(kPipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65540, 65540, 0,
                                                 nullptr));
    ASSERT_FALSE(second) << "a second instance could be created: this check shows nothing here";
    const UniqueHandle stop(::CreateEventW(nullptr, TRUE, TRUE, nullptr));
    EXPECT_EQ(RunPipeServer(MissingLibrary(), stop.Get()), 0u);
    EXPECT_EQ(holder.Connections(), 0);

    // Not stopped, the same server fails at once on the taken name, after at most one
    // connection to the holder that asks only for its process id (the stand-in may see it come
    // and go, or not at all); should it serve instead, it is stopped so that the test ends.
    const UniqueHandle running(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto served = std::async(std::launch::async, [&] { return RunPipeServer(MissingLibrary(), running.Get()); });
    const bool ended = served.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    ::SetEvent(running.Get());
    EXPECT_TRUE(ended) << "the server did not fail on the taken name";
    EXPECT_NE(served.get(), 0u);
    EXPECT_LE(holder.Connections(), 1);
}

}  // namespace
}  // namespace terminal_collector
