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
// The reply's copy in path (get.txt, get.tmp), leftovers gone first. A disk
// that refuses it is told, and the caller judges the reply from memory:
// false then.
bool CopyReply(Service& s, const char* path, const std::string& body);
