#pragma once

#include <QIcon>

// The small line icons of the sign-in form fields, drawn in the muted grey.
enum class FieldIcon { person, lock, envelope, eye, eyeOff };

QIcon fieldIcon(FieldIcon kind);
