#pragma once
// What the service shows of itself to the operator's queue tool
// (tarvenik-terminal-queue status), a separate process: a small file in
// the runtime directory, "state/status", written whole (temporary name,
// rename; a tmpfs, never synced) when its text changed and at most once a
// second, and removed at the end; only in a runtime directory that was
// there at start (Service::KeepsState). A file whose process no longer runs is
// an earlier one's. Times are local, "2024-05-07 09:10:17"; "-" is none.
// One line each, a word, one space and the value:
//   tarvenik-status 1
//   pid <the service's process>
//   mode <fast | online>
//   sends <none-yet | confirmed | failing | confirmed-after-trouble>
//   trouble-since <time>          the start of the server's trouble
//   reason <text>                 why the sends fail, as the status names it
//   next-try <time> <why>         what holds the whole queue until then:
//                                 trouble, retry-after, pace, event (a
//                                 refused event's own rhythm), other;
//                                 "- now" when a send may go, "- -" when
//                                 nothing waits
//   pace <sends a second>         0: one send a pass
//   waiting <count> <time>        the events not yet confirmed, the oldest's time
//   held-in-memory <count>        events the disk refused, held by the service
//   held-aside <count>
//   refused <count> <time>        events the application refuses, since the first refusal
//   last-10-min <sends> <failed> <refused>
//   since-start <confirmed> <refused> <failed>
//   last-confirmed <time>
//   disk <why it refuses files, or "-">
//   device <heard | unheard | missing> <the terminal's device>
//   status <the STATUS= text>
//   event <id> <time>             a refused event's next try, by its identity
//                                 ("- now" when it is due)
//                                 (at most StatusFileEventsMost lines)
// Every text is shown as visible text, each line at most a few hundred bytes.
#include <cstddef>
#include <string>

struct Service;

inline constexpr const char* StatusFileName = "status";
inline constexpr size_t StatusFileEventsMost = 100;

// The file's text of what the record holds.
std::string StatusFileText(const Service& s);
// Once a pass: writes it when its text changed, at most once a second. A
// write the directory refuses is left out: it informs, it keeps no event.
void KeepStatusFile(Service& s);
// At the end: the file goes with the service.
void DropStatusFile(const Service& s);
