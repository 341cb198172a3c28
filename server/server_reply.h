#pragma once
#include <string>

struct Service;

inline constexpr const char* TransferErrorText = "Chyba prenosu\\nebo spatny cip";
inline constexpr const char* ReplyFile = "get.txt";
inline constexpr const char* ScratchFile = "get.tmp";

// The display text of a reply body: "<Fond: ...>\Balanc:<balance>", or the
// transfer error text when the reply holds no summary.
std::string ComposeReplyText(const std::string& reply);
// Reads get.txt into DisplayText, or the reply in memory (unsaved) when the
// disk did not take get.txt; neither get.txt nor get.tmp is left behind.
void ShowServerReply(Service& s, const std::string* unsaved = nullptr);
