// The request parser on the requests that the server benchmark sends, and
// on a browser's request with its many headers: the parser's share of the
// work per request.
#include <benchmark/benchmark.h>

#include <string>

#include <server/http_request.hpp>

namespace {

// Times the parsing of one complete request held in memory, with no socket involved. The
// benchmark's argument picks the text: 0 gives a short JSON-RPC POST with a body, any other value
// a GET with many headers and no body. The text is built before the loop, and a single request
// object is reset and parsed again in each iteration.
std::string sample_request(int kind)
{
    if (kind == 0) {
        const std::string body = R"({"jsonrpc":"2.0","method":"ping","params":{"data":"bench"},"id":1})";
        // The length is taken from the body itself, so the header stays right when the body is
        // edited.
        return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:8032\r\nContent-Type: application/json-rpc\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    return "GET /catalog/1/thumbnail/1234.jpg HTTP/1.1\r\n"
           "Host: localhost:8032\r\n"
           "Connection: keep-alive\r\n"
           "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
           "sec-ch-ua-mobile: ?0\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36\r\n"
           "sec-ch-ua-platform: \"Linux\"\r\n"
           "Accept: image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8\r\n"
           "Sec-Fetch-Site: same-origin\r\n"
           "Sec-Fetch-Mode: no-cors\r\n"
           "Sec-Fetch-Dest: image\r\n"
           "Referer: http://localhost:8032/index.html\r\n"
           "Accept-Encoding: gzip, deflate, br\r\n"
           "Accept-Language: en-US,en;q=0.9\r\n"
           "\r\n";
}

void BM_ParseRequest(benchmark::State& state)
{
    const std::string text = sample_request(static_cast<int>(state.range(0)));
    media::remoting::http_request request;
    for (auto _ : state) {
        // Clears what the previous parse left in the reused object; its cost is part of the
        // measured time.
        request.reset();
        benchmark::DoNotOptimize(request.parse(text));
    }
    // The two texts differ in length, so bytes per second allow a comparison that time per request
    // does not.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.SetLabel(state.range(0) == 0 ? "JSON-RPC call" : "browser GET");
}
BENCHMARK(BM_ParseRequest)->Arg(0)->Arg(1);

}  // namespace
