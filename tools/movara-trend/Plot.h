#pragma once

// A picture of a monitor log without a window: the log is read twice in pieces (once for its
// time range when none is given, once to reduce it to the picture's columns), so a log of any
// length is drawn in the memory of one picture.

#include "Chart.h"
#include "MonitorCsv.h"

#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace movara::trend {

struct SceneRequest {
    std::optional<std::int64_t> from, to;
    int columns = 800;
    SteadyRule rule = DefaultSteadyRule();
    std::optional<double> reference;
};

struct FileScene {
    Scene scene;
    std::vector<BadLine> badLines;
    bool empty = true; // no reading within the range
};

// Throws std::runtime_error when the file cannot be read.
FileScene SceneOfFile(const std::string& path, const SceneRequest& request);

// PNG or SVG by the name's suffix; false with the reason when it cannot be written.
bool WritePicture(const ChartRenderer& renderer, const Scene& scene, QSize size, const QString& path, QString* error);

} // namespace movara::trend
