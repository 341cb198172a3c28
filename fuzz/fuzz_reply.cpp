// Reply bytes in, display text out; no reply file is left behind.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/files.h"
#include "server/server_reply.h"
#include "support/world.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w;  // one working directory for the whole run
    const std::string reply(reinterpret_cast<const char*>(data), size);
    const std::string text = ComposeReplyText(reply);
    if (text != TransferErrorText && text.find("\\Balanc:") == std::string::npos) std::abort();
    PlaceScratchFile(ReplyFile, reply);
    ShowServerReply(*w.service);
    if (w.service->DisplayText != text || EntryExists(ReplyFile) || EntryExists(ScratchFile)) std::abort();
    return 0;
}
