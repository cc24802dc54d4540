/*
 * Decodes a local picture into a label, scaled down while reading when it is wider than
 * cacheWidth, and returns the fallback when decoding fails.
 */
#include "widgets/local_file_image.h"

#include "ports/media_source.h"
#include "platform/local_files.h"

#include <QImageReader>
#include <QLabel>
#include <QPixmap>

QWidget *buildLocalFileImage(const QString &pathOrFileUrl, QWidget *fallback, Qt::AspectRatioMode fit,
                             const LocalImageSize &size, QWidget *parent)
{
    QImageReader reader(MediaSource::localFileOf(pathOrFileUrl));
    reader.setAutoTransform(true);
    if (size.cacheWidth && *size.cacheWidth > 0 && reader.size().isValid()
        && reader.size().width() > *size.cacheWidth) {
        const QSize full = reader.size();
        // A 4000 x 3000 picture with a cacheWidth of 400 is read at 400 x 300; a very flat one
        // keeps at least one row.
        reader.setScaledSize(QSize(*size.cacheWidth, qMax(1, full.height() * *size.cacheWidth / full.width())));
    }
    const QImage image = reader.read();
    if (image.isNull()) {
        if (fallback && parent)
            fallback->setParent(parent);
        return fallback;
    }
    // Just one of the two widgets is handed back, so after success the caller's fallback pointer
    // is dead.
    delete fallback;

    auto *label = new QLabel(parent);
    label->setAlignment(Qt::AlignCenter);
    QPixmap pixmap = QPixmap::fromImage(image);
    if (size.width || size.height) {
        const QSize box(size.width.value_or(pixmap.width()), size.height.value_or(pixmap.height()));
        pixmap = pixmap.scaled(box, fit, Qt::SmoothTransformation);
        label->setFixedSize(box);
    }
    label->setPixmap(pixmap);
    return label;
}
