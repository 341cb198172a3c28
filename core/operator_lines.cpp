/*
 * Both hand the line to the service's notify operator; Say drops it when Journal() is false.
 */
#include "core/operator_lines.h"

#include "core/service.h"

void Say(Service& s, int priority, const std::string& text) {
    if (s.platform.notify.Journal()) s.platform.notify.Line(priority, text);
}

void Tell(Service& s, int priority, const std::string& text) { s.platform.notify.Line(priority, text); }
