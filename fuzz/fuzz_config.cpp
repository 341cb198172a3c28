// terminal.cfg and popisabs.txt: a clean result or the conversion error, nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/absence_labels.h"
#include "core/errors.h"
#include "core/settings.h"
#include "support/temp_dir.h"

// The lowest bit of the first byte picks which file is written and the remaining bytes become its
// content, so one corpus reaches both loaders. An empty input has no such byte and is turned away
// with -1, which keeps it out of libFuzzer's corpus.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TempDir dir;
    if (size < 1) return -1;
    const bool labels = data[0] & 1;
    WriteFile(labels ? "popisabs.txt" : "terminal.cfg", std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    try {
        if (labels) {
            AbsenceLabels l;
            LoadAbsenceLabels(l);
            for (int i = 1; i <= 20; ++i)
                if (l.Entry[i].size() > 8 && l.Entry[i] != std::to_string(i)) std::abort();
        } else {
            Settings s;
            ReadConfiguration(s);
            if (s.FastMode > 1) std::abort();
        }
    } catch (const ConvertError& e) {
        // The value escaped and cut: one short line of printable text in its form.
        const std::string m = e.what();
        const std::string file = labels ? "popisabs.txt" : "terminal.cfg";
        // rfind takes the last match, so the same words inside the quoted value are not mistaken
        // for the message's own ending.
        const size_t at = m.rfind("' is not a valid integer value (" + file + ", line ");
        // The limit of 170 applies to the position of the closing quote, so it bounds the escaped
        // value and not the file name after it.
        if (m.empty() || m.front() != '\'' || at == std::string::npos || m.back() != ')' || at > 170) std::abort();
        for (char c : m)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) std::abort();
    }
    return 0;
}
