/*
 * Swaps spdlog's default logger for one that writes to a memory ring, and puts the previous one
 * back on destruction. Captures must therefore end in reverse order of their creation. The ring
 * holds 4096 lines; beyond that the oldest are lost.
 */
#include "LogCapture.h"

#include <algorithm>

LogCapture::LogCapture()
    : m_previous(spdlog::default_logger()),
      m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096))
{
    auto logger = std::make_shared<spdlog::logger>("capture", m_sink);
    // The level is part of each line, so Contains needs an exact match such as "warning: text".
    logger->set_pattern("%l: %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture()
{
    spdlog::set_default_logger(m_previous);
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines = m_sink->last_formatted();
    for (std::string& line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
    }
    return lines;
}

bool LogCapture::Contains(std::string_view line) const
{
    const std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
