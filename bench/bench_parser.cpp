// Creating, filling and destroying one message record, as the listener does per datagram.
#include "syslog/SyslogMessage.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

const QString Peer = QStringLiteral("192.0.2.7");

// Each pass builds a new record on the heap, and the record is freed at the end of the loop body,
// so allocation and destruction are timed along with ReadFromBytes. Handing the content's data
// pointer to DoNotOptimize keeps the read from being optimized away.
void parseLoop(benchmark::State &state, const QByteArray &datagram)
{
    for (auto _ : state) {
        auto m = std::make_unique<TIdSysLogMessage>();
        m->ReadFromBytes(datagram.constData(), std::size_t(datagram.size()), Peer);
        benchmark::DoNotOptimize(m->Msg().Content().constData());
    }
    // One item per iteration, and bytes use the datagram's length, so throughput can be compared
    // across the cases below.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * datagram.size());
}

// A classic header followed by repeated access-log text until at least 2000 bytes, then cut to
// exactly 2000. The cut may fall in the middle of a repetition.
QByteArray longDatagram()
{
    QByteArray d("<134>Oct  3 09:05:07 web01 nginx[2211]: ");
    while (d.size() < 2000)
        d.append("192.0.2.44 - - \"GET /static/app.js HTTP/1.1\" 200 5123 \"-\" \"Mozilla/5.0\" ");
    d.truncate(2000);
    return d;
}

void BM_Rfc3164(benchmark::State &state)
{
    parseLoop(state,
              QByteArray("<34>Oct  3 09:05:07 gw1 sshd[812]: Accepted password for admin from "
                         "192.0.2.50 port 50522 ssh2"));
}

void BM_NoTimestamp(benchmark::State &state)
{
    // Only a PRI and free text follow, with no timestamp or host field.
    parseLoop(state, QByteArray("<165>link down on port 7, carrier lost"));
}

void BM_InvalidPri(benchmark::State &state)
{
    // 999 is above 191, the largest value a facility and a severity can form (23 * 8 + 7).
    parseLoop(state, QByteArray("<999>Oct  3 09:05:07 gw1 kernel: eth0: link up, 1000Mbps, full-duplex"));
}

void BM_Long2000Bytes(benchmark::State &state)
{
    parseLoop(state, longDatagram());
}

void BM_HighBytes(benchmark::State &state)
{
    // The host and the text carry bytes from 0x80 up.
    parseLoop(state, QByteArray("<13>Oct  3 09:05:07 caf\xC3\xA9 app[1]: r\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC 42"));
}

// The fallback timestamp per message: our per-second cache against a full local-time conversion.
void BM_ClockNowDateTime(benchmark::State &state)
{
    // Same loop shape as BM_QtCurrentDateTime, so the two timings compare directly.
    for (auto _ : state)
        benchmark::DoNotOptimize(Norvale::Clock::nowDateTime().value);
    state.SetItemsProcessed(state.iterations());
}

void BM_QtCurrentDateTime(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(TDateTime::fromQDateTime(QDateTime::currentDateTime()).value);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_Rfc3164);
BENCHMARK(BM_NoTimestamp);
BENCHMARK(BM_InvalidPri);
BENCHMARK(BM_Long2000Bytes);
BENCHMARK(BM_HighBytes);
BENCHMARK(BM_ClockNowDateTime);
BENCHMARK(BM_QtCurrentDateTime);
