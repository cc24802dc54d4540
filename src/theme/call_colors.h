#pragma once

#include <QColor>

// The dark surfaces of the call side (bubble, share picker), which keep
// their own colours whatever the app's light theme.
namespace CallColors {
inline const QColor bubbleCard{0x0B, 0x3A, 0x5C};
inline const QColor bubbleGradientTop{0x1A, 0x6F, 0xA8};
inline const QColor endRed{0xE5, 0x39, 0x35};
inline const QColor pickerBackground{0x1B, 0x24, 0x30};
inline const QColor thumbBackground{0x0E, 0x14, 0x1B};
inline const QColor hoverEdge{0x2A, 0xAB, 0xEE};
// The call page: its fill, the darker surround of a framed call, the
// accept button and the fill behind one's own shared screen.
inline const QColor pageBackground{0x0B, 0x3A, 0x5C};
inline const QColor pageSurround{0x06, 0x1E, 0x30};
inline const QColor acceptGreen{0x22, 0xC5, 0x5E};
inline const QColor sharingPlaceholder{0x12, 0x26, 0x3A};

// White at the given opacity (0..1), for text and frames on the dark cards.
inline QColor white(qreal alpha)
{
    QColor c(Qt::white);
    c.setAlphaF(alpha);
    return c;
}
} // namespace CallColors
