/*
 * Turns one finished run's Report into two outputs: lines for people on standard output and a JSON
 * object in a file. Both printers only read the Report, whose rates and CPU figures arrive already
 * worked out, and both send each latency histogram through latencyFigures() and take their verdict
 * from repliesSound(), so the two outputs agree. The text leaves out lines for features that were
 * not in use, while the JSON writes the same keys in every run.
 */
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "fatal.h"

namespace loadgw {
namespace {

// An added latency in milliseconds, as every figure of it is shown.
struct LatencyFigures {
  // Samples behind the figures; 0 means the zeros below stand for no data rather than for no
  // delay.
  uint64_t count = 0;
  // All in milliseconds. The mean reaches only the JSON; the printed lines leave it out.
  double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

// Takes one snapshot and reads every percentile, the maximum and the count from it, so that they
// describe the same samples. The histogram holds nanoseconds: 2,500,000 becomes 2.5 ms.
LatencyFigures latencyFigures(const AddedLatency& added) {
  const tavrin::LatencyHistogram::Snapshot h = added.histogram.snapshot();
  auto ms = [](uint64_t nanos) { return double(nanos) / 1e6; };
  LatencyFigures l;
  l.count = h.total;
  l.p50 = ms(h.percentile(50));
  l.p90 = ms(h.percentile(90));
  l.p99 = ms(h.percentile(99));
  l.max = ms(h.max);
  // The mean comes from the exact sum, not from the histogram: 6,000,000 ns over 4 samples gives
  // 1.5 ms. Without samples it is 0, as 0/0 would put a NaN into the JSON, which has no such
  // number.
  l.mean = h.total ? added.sumNs / double(h.total) / 1e6 : 0;
  return l;
}

}  // namespace

// Prints in the order of a run: connections, ramp, payments, latencies, reply errors, drops,
// faults, cost and verdict. Each format string must match its arguments in number, order and type.
void printReport(const Report& r) {
  const Stats& s = r.s;
  const Options& o = r.o;
  std::printf("loadgw: %s, %d event-loop thread%s, mandated pause %.0f ms per reply\n",
              r.tls ? "TLS" : "plain TCP", o.threads, o.threads == 1 ? "" : "s", o.pauseMs);
  // AUTHs beyond the distinct tids are shown as "again": 1000 AUTHs from 950 tids give 50. The
  // cast keeps the subtraction signed and fits %ld, since size() is unsigned.
  std::printf("connections: %ld accepted, %ld authenticated (%zu distinct tids, %ld again), "
              "%ld accept errors, %ld not starting with AUTH\n",
              s.accepted, s.auths, s.tids.size(), s.auths - long(s.tids.size()), s.acceptErrors,
              s.notAuthFirst);
  if (r.tls)
    std::printf("TLS: %ld handshakes, %ld failed\n", s.handshakes, s.handshakeFailures);
  // With --connections 0 there is no number of terminals to wait for, so there is no ramp to
  // describe.
  if (o.connections)
    std::printf("ramp: %s: %ld of %ld terminals up %.3f s after the first connection: "
                "%.0f AUTH/s, %.0f TLS handshakes/s\n",
                r.allUp ? "all up" : "timed out", r.upAtStart, o.connections, r.rampSeconds,
                r.authRate, r.handshakeRate);
  // Requiring an AUTH keeps the divisor below at 1 or more.
  if (o.connections && s.auths) {
    // Divides by the larger count, so handshakes that never led to an AUTH still carry their
    // share, and plain TCP, without handshakes, falls back on the AUTHs. For example, 2 s of CPU
    // over 4000 handshakes and 3900 AUTHs is 0.5 ms each, or 2000 per second.
    const double each = r.rampCpu / double(std::max(s.handshakes, s.auths));
    std::printf("ramp CPU: %.3f s, %.3f ms per %s: %.0f per second on a core of its own\n",
                r.rampCpu, each * 1e3, r.tls ? "TLS handshake" : "connection",
                each > 0 ? 1 / each : 0);
  }
  // The rates belong to the window after the first payment cycle, but the PAY, PAYACK and PAYADV
  // counts cover the whole run, so dividing those by the window does not give the printed rate.
  std::printf("payments: %ld completed in %.3f s from the end of the first payment cycle: "
              "%.1f payments/s, %.0f messages/s (%ld PAY sent, %ld PAYACK, %ld PAYADV in all; "
              "%ld completed before the draining)\n",
              s.completedSteady, r.window, r.paymentRate, r.messageRate, s.paysSent, s.acks,
              s.advs, s.completedWhilePaying);
  const LatencyFigures ack = latencyFigures(s.ackAdded), adv = latencyFigures(s.advAdded);
  // The pause appears here only as a label: the samples are already what was added beyond it, and
  // nothing is subtracted.
  std::printf("added latency PAY->PAYACK beyond %.0f ms: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (%" PRIu64 " payments)\n",
              o.pauseMs, ack.p50, ack.p90, ack.p99, ack.max, ack.count);
  // An advice comes after two mandated pauses, one for each reply, so a pause of 100 ms is
  // labelled 200 ms here.
  std::printf("added latency PAY->PAYADV beyond %.0f ms: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, "
              "max %.3f ms (%" PRIu64 " payments)\n",
              2 * o.pauseMs, adv.p50, adv.p90, adv.p99, adv.max, adv.count);
  // The counts of replies before the pause are for information only; repliesSound() does not look
  // at them.
  std::printf("replies: missing PAYACK %ld, PAYADV %ld; duplicate PAYACK %ld, PAYADV %ld; "
              "late PAYACK %ld, PAYADV %ld; unexpected PAYACK %ld, PAYADV %ld; "
              "PAYADV before PAYACK %ld; before the pause PAYACK %ld, PAYADV %ld\n",
              s.missingAck, s.missingAdv, s.dupAck, s.dupAdv, s.lateAck, s.lateAdv,
              s.unexpectedAck, s.unexpectedAdv, s.advBeforeAck, s.earlyAck, s.earlyAdv);
  // PAYs left open by a terminal's own close count against the verdict, unlike those cut off by
  // the gateway's drops below.
  std::printf("closed by the terminal: %ld connections, leaving %ld PAY without PAYACK and "
              "%ld without PAYADV\n",
              s.closedByTerminal, s.closeNoAck, s.closeNoAdv);
  if (o.dropPerMinute > 0)
    std::printf("dropped by the gateway (%.2f %%/min, %s): %ld connections, leaving %ld PAY "
                "without PAYACK and %ld without PAYADV at the moment of the drop\n",
                o.dropPerMinute, o.dropHow.c_str(), s.dropped, s.dropNoAck, s.dropNoAdv);
  if (o.dropAfterAuth)
    std::printf("dropped by the gateway after AUTH (%s): %ld connections\n", o.dropHow.c_str(),
                s.dropped);
  // The line is built in pieces: each result brings its own leading space, in the map's sorted
  // order, and the last call adds "none" if there were no results, then the newline.
  std::printf("advice results:");
  for (const auto& [result, n] : s.results) std::printf(" %s %ld", result.c_str(), n);
  std::printf("%s\n", s.results.empty() ? " none" : "");
  const Stats::Faults& f = s.faults;
  // The delay bounds stay at 0 when no acknowledgement was delayed.
  std::printf("faults: %ld acknowledgements delayed (%.3f to %.3f ms; %ld not sent before the "
              "connection closed), %ld left out, %ld refused, %ld sent twice, %ld of unknown ids; "
              "%ld PAYs repeated; %ld undecodable messages, %ld of an unknown type; %ld "
              "connections closed with advices unacknowledged\n",
              f.acksDelayed, f.delayMinMs, f.delayMaxMs, f.acksDelayedUnsent, f.acksWithheld,
              f.acksRefused, f.duplicateAcks, f.unknownAcks, f.paysRepeated, f.undecodable,
              f.unknownTypes, f.closedWithPending);
  std::printf("other: %ld framing errors, %ld undecodable, %ld other messages, %ld STTL\n",
              s.badFraming, s.badJson, s.otherMessages, s.settlements);
  // cpuPerPayment is in seconds, so 0.00005 prints as 50.0 us.
  std::printf("gateway: %.3f s CPU while paying, %.1f us per payment; %ld messages in, %ld out; "
              "peak resident memory %ld kB\n",
              r.cpu, r.cpuPerPayment * 1e6, s.messagesIn, s.messagesOut, r.peakKb);
  if (o.selfTest) {
    // The inverse of the CPU cost is what one fully used core could carry: 50 us per payment gives
    // 20,000 payments/s. It stays 0 when no cost was measured, which avoids dividing by zero.
    const double perCpu = r.cpuPerPayment > 0 ? 1 / r.cpuPerPayment : 0;
    // The factor 4 is the messages of one payment: PAY, PAYACK, PAYADV and the gateway's
    // acknowledgement of the advice. So 20,000 payments/s are 80,000 messages/s.
    std::printf("ceiling: %.0f payments/s = %.0f messages/s against terminals that answer "
                "%s (terminals used %.3f s CPU); on a core of its own the gateway would "
                "handle %.0f payments/s = %.0f messages/s\n",
                r.paymentRate, r.messageRate,
                o.terminalPauseMs > 0 ? "after their pauses" : "at once", r.terminalsCpu, perCpu,
                perCpu * 4);
  }
  std::printf("verdict: every PAY got exactly one PAYACK and one PAYADV with its id: %s\n",
              repliesSound(s) ? "yes" : "NO");
}

// Writes the object by hand, member by member, replacing any file already at `path`. The keys are
// what the reading script looks up, so renaming one here means changing it there too.
void writeJson(const Report& r, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  // The code below uses f without another check, so it relies on fail() not returning.
  if (!f) fail(path.c_str());
  const Stats& s = r.s;
  // Writes one latency object. `last` drops the comma after it, since JSON allows none before a
  // closing brace; both calls pass false because more members follow.
  auto latency = [&](const char* name, const AddedLatency& added, bool last) {
    const LatencyFigures l = latencyFigures(added);
    std::fprintf(f,
                 "  \"%s\": {\"count\": %" PRIu64 ", \"p50_ms\": %.4f, \"p90_ms\": %.4f, "
                 "\"p99_ms\": %.4f, \"max_ms\": %.4f, \"mean_ms\": %.4f}%s\n",
                 name, l.count, l.p50, l.p90, l.p99, l.max, l.mean, last ? "" : ",");
  };
  std::fprintf(f, "{\n");
  std::fprintf(f, "  \"tls\": %s, \"threads\": %d, \"port\": %d, \"pause_ms\": %.3f,\n",
               r.tls ? "true" : "false", r.o.threads, r.port, r.o.pauseMs);
  std::fprintf(f, "  \"self_test\": %s, \"terminal_pause_ms\": %.3f,\n",
               r.o.selfTest ? "true" : "false", r.o.terminalPauseMs);
  std::fprintf(f,
               "  \"accepted\": %ld, \"accept_errors\": %ld, \"authenticated\": %ld, "
               "\"distinct_tids\": %zu, \"not_auth_first\": %ld,\n",
               s.accepted, s.acceptErrors, s.auths, s.tids.size(), s.notAuthFirst);
  std::fprintf(f, "  \"tls_handshakes\": %ld, \"tls_handshake_failures\": %ld,\n", s.handshakes,
               s.handshakeFailures);
  // Written even when no ramp was asked for; "expected" is then 0.
  std::fprintf(f,
               "  \"ramp\": {\"expected\": %ld, \"up\": %ld, \"all_up\": %s, \"seconds\": %.4f, "
               "\"auth_per_s\": %.1f, \"tls_handshakes_per_s\": %.1f, \"gateway_cpu_s\": %.4f},\n",
               r.o.connections, r.upAtStart, r.allUp ? "true" : "false", r.rampSeconds,
               r.authRate, r.handshakeRate, r.rampCpu);
  std::fprintf(f,
               "  \"payments\": {\"completed_steady\": %ld, \"window_s\": %.4f, \"per_s\": %.2f, "
               "\"completed_while_paying\": %ld, \"sent\": %ld, \"payack\": %ld, "
               "\"payadv\": %ld, \"messages_per_s\": %.1f},\n",
               s.completedSteady, r.window, r.paymentRate, s.completedWhilePaying, s.paysSent,
               s.acks, s.advs, r.messageRate);
  latency("added_payack", s.ackAdded, false);
  latency("added_payadv", s.advAdded, false);
  std::fprintf(f,
               "  \"replies\": {\"missing_payack\": %ld, \"missing_payadv\": %ld, "
               "\"duplicate_payack\": %ld, \"duplicate_payadv\": %ld, \"late_payack\": %ld, "
               "\"late_payadv\": %ld, \"unexpected_payack\": %ld, \"unexpected_payadv\": %ld, "
               "\"payadv_before_payack\": %ld, \"early_payack\": %ld, \"early_payadv\": %ld, "
               "\"sound\": %s},\n",
               s.missingAck, s.missingAdv, s.dupAck, s.dupAdv, s.lateAck, s.lateAdv,
               s.unexpectedAck, s.unexpectedAdv, s.advBeforeAck, s.earlyAck, s.earlyAdv,
               repliesSound(s) ? "true" : "false");
  std::fprintf(f,
               "  \"closed_by_terminal\": {\"connections\": %ld, \"without_payack\": %ld, "
               "\"without_payadv\": %ld},\n",
               s.closedByTerminal, s.closeNoAck, s.closeNoAdv);
  std::fprintf(f,
               "  \"dropped\": {\"per_minute_percent\": %.3f, \"after_auth\": %s, "
               "\"connections\": %ld, \"without_payack\": %ld, \"without_payadv\": %ld},\n",
               r.o.dropPerMinute, r.o.dropAfterAuth ? "true" : "false", s.dropped, s.dropNoAck,
               s.dropNoAdv);
  std::fprintf(f, "  \"results\": {");
  // The comma goes before every entry but the first, so an empty map gives {} and no comma is left
  // over at the end.
  bool first = true;
  for (const auto& [result, n] : s.results) {
    std::fprintf(f, "%s\"%s\": %ld", first ? "" : ", ", result.c_str(), n);
    first = false;
  }
  std::fprintf(f, "},\n");
  const Stats::Faults& faults = s.faults;
  std::fprintf(f,
               "  \"faults\": {\"acks_delayed\": %ld, \"delay_min_ms\": %.4f, \"delay_max_ms\": %.4f, "
               "\"acks_delayed_unsent\": %ld, \"acks_withheld\": %ld, \"acks_refused\": %ld, "
               "\"duplicate_acks\": %ld, \"unknown_acks\": %ld, \"pays_repeated\": %ld, "
               "\"undecodable\": %ld, \"unknown_types\": %ld, \"closed_with_pending\": %ld},\n",
               faults.acksDelayed, faults.delayMinMs, faults.delayMaxMs, faults.acksDelayedUnsent,
               faults.acksWithheld, faults.acksRefused, faults.duplicateAcks, faults.unknownAcks,
               faults.paysRepeated, faults.undecodable, faults.unknownTypes,
               faults.closedWithPending);
  // "undecodable" here is s.badJson; the key of the same name inside "faults" counts messages the
  // gateway sent on purpose.
  std::fprintf(f,
               "  \"framing_errors\": %ld, \"undecodable\": %ld, \"other_messages\": %ld, "
               "\"settlements\": %ld,\n",
               s.badFraming, s.badJson, s.otherMessages, s.settlements);
  // The last member, hence no comma after its brace. A new member placed after it needs one added
  // here.
  std::fprintf(f,
               "  \"gateway\": {\"cpu_s\": %.4f, \"cpu_us_per_payment\": %.3f, "
               "\"messages_in\": %ld, \"messages_out\": %ld, \"peak_rss_kb\": %ld, "
               "\"terminals_cpu_s\": %.4f}\n",
               r.cpu, r.cpuPerPayment * 1e6, s.messagesIn, s.messagesOut, r.peakKb,
               r.terminalsCpu);
  std::fprintf(f, "}\n");
  std::fclose(f);
}

}  // namespace loadgw
