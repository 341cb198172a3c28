/*
 * Builds the prompt by appending to DisplayText: kind first, then code or label, then work type or
 * date. It also changes the session, dropping the code for kind 3.
 */
#include "dialogue/prompts.h"

#include "core/service.h"

void ComposePrompt(Service& s) {
    SessionState& st = s.session;
    std::string& text = s.DisplayText;
    const int32_t K = st.EventKind;
    int32_t C = st.EventCode;
    const int32_t W = st.WorkType;
    const bool labels = s.labels.LabelsLoaded == 1;
    const std::string S = std::to_string(C);
    const std::string T = std::to_string(W);
    // Codes above 20 get no label and show as numbers: with labels loaded, kind 1 and code 25 give
    // "Prichod z 25".
    const bool labelled = labels && C <= 20;

    switch (K) {
        case 1: text += "Prichod "; break;
        case 2: text += "Odchod "; break;
        case 3: text += "Zmena typu prace"; break;
        case 4: text += "Celodenni\\absence"; break;
        case 5: text += "Datum absence"; break;
        default: break;
    }
    if (!labelled) {
        if (K == 1 && C > 0) text += "z " + S;
        if (K == 2 && C > 0) text += "na " + S;
    }
    // The local copy is cleared too, so no label follows below.
    if (K == 3 && C > 0) C = st.EventCode = -1;
    if (!labelled && K == 4 && C >= 0) text += " " + S;
    if (labels && K == 4 && C >= 0 && C <= 20) text += " ";
    if (!labelled && K == -1 && C > 0) text += "Preruseni " + S;
    if (labels && K == -1 && C >= 1 && C <= 20) text += "Prerus. ";
    if (labels && C >= 1 && C <= 20 && K != 5) text += s.labels.Entry[C];
    // Kind 4 already has its backslash, and an empty text must not begin with one.
    if (text.size() > 5 && K != 4) text += "\\";
    if (W != -1) {
        if (K < 3) text += "Typ prace " + T;
        if (K == 3) text += "na novy typ " + T;
    }
    if (K == 5) text += st.AbsenceDate;
}
