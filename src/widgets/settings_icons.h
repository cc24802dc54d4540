#pragma once

#include <QColor>
#include <QIcon>

// The line icons of the settings page, drawn so they depend on no icon font.
enum class SettingsGlyph {
    camera,
    photoRemove,
    person,
    link,
    key,
    eyeOff,
    lock,
    lockOpen,
    translate,
    language,
    star,
    card,
    trash,
    logout,
    chevron,
    checkCircle,
};

// The glyph in `color`, `px` logical pixels square, sharp at 2x.
QIcon settingsIcon(SettingsGlyph glyph, const QColor &color, int px = 20);
