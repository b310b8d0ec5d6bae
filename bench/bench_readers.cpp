// The per-message readers of the stream receiver: structured messages, their JSON record, the
// lossless UTF-8 decoder and the splitting of a connection's bytes into messages.
#include "syslog/Rfc5424.h"
#include "syslog/SyslogFraming.h"
#include "syslog/Utf8Text.h"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

namespace {

// About 100 bytes, the common case.
const std::string Plain = "<165>1 2024-05-17T14:03:07.250Z web01.example.net nginx 2211 ACCESS - "
                          "GET /static/app.js 200 5123";
// The example from RFC 5424: two structured-data elements, then a byte-order mark before the free
// text.
const std::string WithData = "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
                             "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"]"
                             "[examplePriority@32473 class=\"high\"] \xEF\xBB\xBF"
                             "An application event log entry...";

// The whole parse result goes to DoNotOptimize without being inspected. Bytes per second use the
// input string's length.
void parseLoop(benchmark::State &state, const std::string &message)
{
    for (auto _ : state) {
        auto m = Norvale::ParseRfc5424(message);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(message.size()));
}

// out is only cleared, never rebuilt, so its capacity carries over and regrowth is paid only on
// the first pass. The parse result is dereferenced unchecked, so both messages must parse.
void jsonLoop(benchmark::State &state, const std::string &message)
{
    std::string out;
    for (auto _ : state) {
        out.clear();
        const auto m = Norvale::ParseRfc5424(message);
        Norvale::AppendRfc5424Json(out, *m);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Rfc5424Parse100Bytes(benchmark::State &state)
{
    parseLoop(state, Plain);
}

void BM_Rfc5424ParseStructuredData(benchmark::State &state)
{
    parseLoop(state, WithData);
}

void BM_Rfc5424ParseAndJson100Bytes(benchmark::State &state)
{
    jsonLoop(state, Plain);
}

void BM_Rfc5424ParseAndJsonStructuredData(benchmark::State &state)
{
    jsonLoop(state, WithData);
}

// out is reused as in jsonLoop. Only bytes are reported, because the decoder takes a byte string
// rather than a message.
void decodeLoop(benchmark::State &state, const std::string &text)
{
    std::string out;
    for (auto _ : state) {
        out.clear();
        Norvale::AppendUtf8Lossless(out, text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}

// Pure ASCII text cut to exactly 1024 bytes: the baseline for the mixed case.
void BM_DecodeUtf8Ascii1KiB(benchmark::State &state)
{
    std::string text;
    while (text.size() < 1024)
        text += "192.0.2.44 - - \"GET /static/app.js HTTP/1.1\" 200 5123 ";
    text.resize(1024);
    decodeLoop(state, text);
}

// Valid multibyte sequences mixed with a lone 0xFF byte, which never occurs in UTF-8, so the
// decoder sees both valid and invalid input. The cut at 1024 may also split a sequence at the end.
void BM_DecodeUtf8Mixed1KiB(benchmark::State &state)
{
    std::string text;
    while (text.size() < 1024)
        text += "r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC 42 \xFF caf\xC3\xA9 ";
    text.resize(1024);
    decodeLoop(state, text);
}

/// 1,000 messages of about 100 bytes in one stream, fed in 4 KiB pieces as a socket gives them.
void framingLoop(benchmark::State &state, bool counted)
{
    // Counted framing puts the message's decimal length and a space in front of it, for example
    // "73 <165>1 ..."; the other form ends each message with a line feed.
    std::string stream;
    for (int i = 0; i < 1000; ++i)
        stream += counted ? std::to_string(Plain.size()) + " " + Plain : Plain + "\n";
    // A fresh reader on each pass, so no buffered bytes carry over. The 4096-byte slices make
    // messages straddle slice boundaries, and finish gets the same callback after the last slice.
    for (auto _ : state) {
        Norvale::SyslogFrameReader reader;
        std::size_t bytes = 0;
        // The callback only adds up message lengths, so nearly all the time measured is the
        // framing itself.
        const auto count = [&bytes](std::string_view m) { bytes += m.size(); };
        for (std::size_t at = 0; at < stream.size(); at += 4096)
            reader.feed(stream.data() + at, std::min<std::size_t>(4096, stream.size() - at), count);
        reader.finish(count);
        benchmark::DoNotOptimize(bytes);
    }
    // 1000 messages per pass, the count the stream was built with.
    state.SetItemsProcessed(state.iterations() * 1000);
    state.SetBytesProcessed(state.iterations() * std::int64_t(stream.size()));
}

void BM_FramingLines(benchmark::State &state)
{
    framingLoop(state, false);
}

void BM_FramingOctetCounting(benchmark::State &state)
{
    framingLoop(state, true);
}

} // namespace

BENCHMARK(BM_Rfc5424Parse100Bytes);
BENCHMARK(BM_Rfc5424ParseStructuredData);
BENCHMARK(BM_Rfc5424ParseAndJson100Bytes);
BENCHMARK(BM_Rfc5424ParseAndJsonStructuredData);
BENCHMARK(BM_DecodeUtf8Ascii1KiB);
BENCHMARK(BM_DecodeUtf8Mixed1KiB);
BENCHMARK(BM_FramingLines);
BENCHMARK(BM_FramingOctetCounting);
