#pragma once
#include <string>

struct Service;

inline constexpr const char* CancelNotice = "Zadavani zruseno\\uzivatelem";
inline constexpr const char* SendingNotice = "Posilam data,\\cekejte ...";
inline constexpr const char* TerminalErrorNotice = "Chyba terminalu,\\resetuji ...";

// Appends the prompt of the entry state to DisplayText; for kind 3 a
// positive EventCode becomes -1.
void ComposePrompt(Service& s);
