#include "core/absence_labels.h"

#include "core/settings.h"
#include "core/files.h"
#include "core/text_lines.h"

void LoadAbsenceLabels(AbsenceLabels& labels) {
    for (int i = 1; i <= 20; ++i) labels.Entry[i] = std::to_string(i);
    labels.LabelsLoaded = 0;
    if (!EntryExists(AbsenceLabelsFile)) return;
    TextLines lines{ReadSettingsText(AbsenceLabelsFile)};
    labels.LabelsLoaded = 1;
    // The end is tested before each pair only: an index line without a
    // label line after it gives an empty label.
    while (!lines.AtEnd()) {
        int32_t index = ConvertNextLine(lines, AbsenceLabelsFile);
        std::string text = lines.ReadLine();
        if (index >= 1 && index <= 20) labels.Entry[index] = text.substr(0, 8);
    }
}
