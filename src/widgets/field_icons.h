#pragma once

#include <QIcon>

// The small line icons of the sign-in form fields, drawn in the muted grey.
enum class FieldIcon { person, lock, envelope, eye, eyeOff };

QIcon fieldIcon(FieldIcon kind);

// The back arrow of page headers, drawn as lines so that no font's arrow
// glyph (which breaks its shaft at some sizes) decides its look.
QIcon backArrowIcon(const QColor &color);

