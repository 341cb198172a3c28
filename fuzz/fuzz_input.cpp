// Terminal input through reception and the dialogue, in simulated time: the
// service keeps running, and returns to idle once the line is quiet.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return -1;
    World w("2024-05-07 09:10:10");
    if (data[0] & 1) w.ConfigureFast(); else w.ConfigureOnline();
    w.server.Answer = [&](const std::string&) { return std::string(data[0] & 2 ? "--OK--\n" : ""); };
    w.StartService();
    // Chunks of [delay in 10 ms][length][bytes]; "\x01" in a chunk stands for a whole key frame.
    int64_t at = w.clock.Ms();
    size_t i = 1;
    while (i + 2 <= size) {
        at += data[i] * 10;
        size_t length = data[i + 1] % 40;
        i += 2;
        std::string bytes(reinterpret_cast<const char*>(data + i), std::min(length, size - i));
        i += bytes.size();
        w.terminal.Deliver(at, bytes);
    }
    w.RunFor(at - w.clock.Ms() + 10000);
    w.Press(Key::Cancel);
    w.RunFor(6000);
    const SessionState& st = w.State();
    if (st.EventKind != -1 || st.EntryMode != 1 || !st.ChipId.empty() || st.SubmitStage != 0 || st.RxHoldCount != 0 ||
        (st.ClockMode != 1 && st.ClockMode != 2))
        std::abort();
    return 0;
}
