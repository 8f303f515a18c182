// read_msg and write_msg against nlohmann::json's parse and dump of the same
// frames, in the same run; prints the throughput ratios at the end.
#include "bench/support/median_times.hpp"
#include "net/msg.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kavro::net::Msg;
using kavro::net::Value;

// A stable pseudo-random identifier, as the server hands them out.
std::string identifier(unsigned n) {
  // Each of the 32 digits takes bits 16 to 19 of a fresh step of x, and a dash goes in before
  // digits 8, 12, 16 and 20. An identifier therefore has 36 characters in groups of 8-4-4-4-12,
  // and the same n always gives the same one.
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  unsigned x = n * 2654435761u + 12345;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id += '-';
    x = x * 1103515245u + 12345;
    id += hex[(x >> 16) & 0xF];
  }
  return id;
}

std::string login_ok() {
  std::string s = R"({"t":"login_ok","user":"technician@example.com","role":"admin","devices":[)";
  // Device i is offline when i is a multiple of 3 and busy when it is a multiple of 7. So device 0
  // is offline and busy, and device 1 is online and idle.
  for (unsigned i = 0; i < 500; ++i) {
    if (i) s += ',';
    // The x delimiter is needed because this text contains a closing parenthesis followed by a
    // quote, which would end an R"( literal early.
    s += R"({"id":")" + identifier(i) + R"(","name":"Workstation )" + std::to_string(i) +
         R"x( (Front desk, 2nd floor)","online":)x" + (i % 3 ? "true" : "false") + R"(,"busy":)" +
         (i % 7 ? "false" : "true") + "}";
  }
  return s + "]}";
}

std::string session_start() {
  return R"({"t":"session_start","session_id":")" + identifier(1) +
         R"(","name":"Reception PC","os":"windows","peer":{"name":"Reception PC","id":")" +
         identifier(2) +
         R"(","os":"windows"},"ice_servers":[{"urls":["stun:stun.example.net:3478"]},)"
         R"({"urls":["turn:turn.example.net:3478?transport=udp","turn:turn.example.net:3478?transport=tcp",)"
         R"("turns:turn.example.net:5349?transport=tcp"],"username":"1700000000:technician",)"
         R"("credential":"n0tARealS3cretButL00ksLikeOne+Base64/Xq=="}],"rights":["view","control",)"
         R"("clipboard","file"],"unattended":true})";
}

// An offer's session description of about 6 KiB, JSON-escaped.
std::string sdp_offer() {
  // The doubled backslashes put a backslash-r and backslash-n pair into the text at each line end,
  // so the JSON reader must unescape every one of them.
  std::string sdp =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
      "a=group:BUNDLE 0 1\\r\\na=extmap-allow-mixed\\r\\na=msid-semantic: WMS\\r\\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125\\r\\n"
      "c=IN IP4 0.0.0.0\\r\\na=rtcp:9 IN IP4 0.0.0.0\\r\\n"
      "a=ice-ufrag:Vx3a\\r\\na=ice-pwd:fG7o2TQ6s1aQe1jG2Jx7sJm0\\r\\na=ice-options:trickle\\r\\n"
      "a=fingerprint:sha-256 "
      "5B:3A:91:0C:7E:44:D2:19:AF:63:08:BE:2D:77:C1:5F:90:12:EE:4B:36:A8:0D:71:C9:5E:23:F4:8A:6B:"
      "17:D0\\r\\na=setup:actpass\\r\\na=mid:0\\r\\na=recvonly\\r\\na=rtcp-mux\\r\\na=rtcp-"
      "rsize\\r\\n";
  // Appends one block of attribute lines per payload type, starting at 96, until the text reaches
  // 6144 bytes; the last block may carry it past that.
  for (int pt = 96; sdp.size() < 6 * 1024; ++pt) {
    sdp += "a=rtpmap:" + std::to_string(pt) + " H264/90000\\r\\na=rtcp-fb:" + std::to_string(pt) +
           " goog-remb\\r\\na=rtcp-fb:" + std::to_string(pt) +
           " transport-cc\\r\\na=rtcp-fb:" + std::to_string(pt) +
           " ccm fir\\r\\na=rtcp-fb:" + std::to_string(pt) +
           " nack\\r\\na=fmtp:" + std::to_string(pt) +
           " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\\r\\n";
  }
  return sdp;
}

std::string signal() {
  // The whole SDP goes in as one string value, so most of this frame's bytes lie in a single
  // escaped string.
  return R"({"t":"signal","session_id":")" + identifier(3) + R"(","data":{"sdp":")" + sdp_offer() +
         R"(","type":"offer"}})";
}

std::string waiting() {
  return R"({"t":"waiting","code":"482913657","code_expires":1765646925})";
}

struct Frame {
  const char* name;
  std::string text;
};

// Built once, on first call, so the frames and names that main registers are the same ones
// print_ratios looks up.
const std::vector<Frame>& frames() {
  static const std::vector<Frame> all{{"login_ok_500_devices", login_ok()},
                                      {"session_start", session_start()},
                                      {"signal_6k_sdp", signal()},
                                      {"waiting", waiting()}};
  return all;
}

void read_msg(benchmark::State& state, const Frame& frame) {
  for (auto _ : state) benchmark::DoNotOptimize(kavro::net::read_msg(frame.text));
  // Counts the frame's input bytes on every iteration, so the reported rate is bytes of JSON read
  // per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.text.size()));
}

void json_parse(benchmark::State& state, const Frame& frame) {
  for (auto _ : state) benchmark::DoNotOptimize(Value::parse(frame.text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.text.size()));
}

void write_msg(benchmark::State& state, const Frame& frame) {
  // Parsed once, outside the timed loop, so only serialisation is timed. The bytes counted are the
  // input frame's size, not the output's, so all four rates use the same measure.
  const Msg msg = kavro::net::read_msg(frame.text).value();
  for (auto _ : state) benchmark::DoNotOptimize(kavro::net::write_msg(msg));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.text.size()));
}

void json_dump(benchmark::State& state, const Frame& frame) {
  const Value value = Value::parse(frame.text);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.text.size()));
}

// Ours against the baseline, per frame: at least twice as fast is the target.
void print_ratios(const kavro::bench::MedianTimes& times) {
  std::printf("\n%-22s %16s %16s\n", "frame", "read_msg/parse", "write_msg/dump");
  bool all_met = true;
  for (const auto& frame : frames()) {
    const std::string name = frame.name;
    // ratio gives the baseline's time over ours: json_parse at 40 us and read_msg at 16 us gives
    // 2.50x. A frame that lacks either pair, such as one left out by a benchmark filter, is
    // skipped and does not count against the target.
    const auto read = times.ratio("json_parse/" + name, "read_msg/" + name);
    const auto write = times.ratio("json_dump/" + name, "write_msg/" + name);
    if (!read || !write) continue;
    std::printf("%-22s %15.2fx %15.2fx\n", frame.name, *read, *write);
    all_met = all_met && *read >= 2 && *write >= 2;
  }
  std::printf("target, at least 2x on every frame: %s\n", all_met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& frame : frames()) {
    benchmark::RegisterBenchmark((std::string("read_msg/") + frame.name).c_str(), read_msg, frame);
    benchmark::RegisterBenchmark((std::string("json_parse/") + frame.name).c_str(), json_parse,
                                 frame);
    benchmark::RegisterBenchmark((std::string("write_msg/") + frame.name).c_str(), write_msg,
                                 frame);
    benchmark::RegisterBenchmark((std::string("json_dump/") + frame.name).c_str(), json_dump,
                                 frame);
  }
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it recognises; anything left over is reported, and the program
  // exits with status 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Keeps processor time per iteration: the median when repetitions are run, otherwise the first
  // run's time.
  kavro::bench::MedianTimes times(kavro::bench::MedianTimes::Clock::cpu);
  benchmark::RunSpecifiedBenchmarks(&times);
  print_ratios(times);
  benchmark::Shutdown();
  return 0;
}
