/*
 * Shows a picked picture or file with a caption field, and reports the user's choice once. The
 * constructor builds a bar, a preview and a caption band, with the image flag choosing the colours
 * and the kind of preview. send() packs the caption and the attachment into a map and cancel()
 * uses an empty variant; both go through finish(), which emits recordReady and then pops the page.
 * resultFromRecord() turns that variant back into a typed result, so its keys must match those of
 * sendRecord(). Two flags, m_sending and m_finished, keep a second click or key press from
 * reporting again.
 */
#include "screens/media_preview_screen.h"

#include "widgets/navigator.h"
#include "widgets/progress_ring.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "utils/display_text.h"
#include "widgets/local_file_image.h"
#include "widgets/zoomable_image.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace {
// A decoded picture drawn whole inside the view (contain, no cropping).
class FitImage : public QWidget {
public:
    FitImage(QImage image, QWidget *parent = nullptr) : QWidget(parent), m_image(std::move(image))
    {
        setObjectName(QStringLiteral("previewImage"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The picture is scaled anew on each paint; without this hint the scaling would be
        // nearest-neighbour and look jagged.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Scales up as well as down and keeps the proportions. A 4000 by 3000 picture in an 800 by
        // 800 view becomes 800 by 600, and the next line centres it at (0, 100).
        const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
        p.drawImage(target, m_image);
    }

private:
    QImage m_image;
};

// Makes the half-transparent warning icon shown in place of a picture. The label has no parent
// yet, so the caller must put it into a layout or another widget that takes it over.
QLabel *brokenImage()
{
    auto *label = new QLabel;
    label->setObjectName(QStringLiteral("previewFallback"));
    label->setAlignment(Qt::AlignCenter);
    const QIcon icon = label->style()->standardIcon(QStyle::SP_MessageBoxWarning);
    QPixmap pix = icon.pixmap(64, 64);
    QPixmap faded(pix.size());
    // A new pixmap holds undefined pixels, so it must be cleared before a half-transparent icon is
    // blended onto it.
    faded.fill(Qt::transparent);
    QPainter p(&faded);
    p.setOpacity(0.5);
    p.drawPixmap(0, 0, pix);
    // Painting has to end before the pixmap is handed to the label, since a pixmap should not be
    // copied while a painter is active on it.
    p.end();
    label->setPixmap(faded);
    return label;
}

// A count of zero or less is shown as one, so the title never reads "0 Files"; 3 gives "3 Files".
QString plural(int count, const char *one, const char *many)
{
    if (count <= 1)
        return QStringLiteral("1 ") + QLatin1String(one);
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(many);
}
} // namespace

MediaPreviewScreen::MediaPreviewScreen(QString filename, bool isImage, std::optional<QString> filePath,
                                       std::optional<QByteArray> bytes, int count, QWidget *parent)
    : QWidget(parent)
    , m_filename(std::move(filename))
    , m_isImage(isImage)
    , m_filePath(std::move(filePath))
    , m_bytes(std::move(bytes))
    , m_count(count)
{
    setObjectName(QStringLiteral("mediaPreviewScreen"));
    setAutoFillBackground(true);
    // The picture page and the file page differ in these five colours, chosen once here.
    // fileCard() can use fixed colours because it is built only for the second kind.
    const QColor page = m_isImage ? AppTheme::mediaBackdrop : AppTheme::softPage;
    const QColor bar = m_isImage ? AppTheme::mediaBackdrop : AppTheme::surface;
    const QColor band = m_isImage ? AppTheme::mediaBand : AppTheme::surface;
    const QColor text = m_isImage ? AppTheme::onAccent : AppTheme::textColor;
    const QColor hint = m_isImage ? AppTheme::mediaHint : AppTheme::muted;
    QPalette pal = palette();
    // autoFillBackground paints the palette's Window colour, so the page, the bar and the caption
    // band each get a palette with their own.
    pal.setColor(QPalette::Window, page);
    setPalette(pal);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *appBar = new QWidget(this);
    appBar->setObjectName(QStringLiteral("previewAppBar"));
    appBar->setAutoFillBackground(true);
    QPalette barPal = appBar->palette();
    barPal.setColor(QPalette::Window, bar);
    appBar->setPalette(barPal);
    auto *barRow = new QHBoxLayout(appBar);
    barRow->setContentsMargins(8, 6, 8, 6);
    m_close = new QToolButton(appBar);
    m_close->setObjectName(QStringLiteral("previewCancel"));
    m_close->setToolTip(QStringLiteral("Cancel"));
    m_close->setText(QStringLiteral("✕"));
    m_close->setAutoRaise(true);
    m_close->setStyleSheet(
        QStringLiteral("color: %1; font-size: %2px;").arg(text.name()).arg(Style::px(Style::Text::title)));
    // The local variable already hides the method's name inside its own initializer, hence the
    // explicit this. The call depends on the image flag and the count, which the initializer list
    // has set by now.
    auto *title = new QLabel(this->title(), appBar);
    title->setObjectName(QStringLiteral("previewTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setAlignment(Qt::AlignCenter);
    title->setStyleSheet(QStringLiteral("color: %1; font-size: 17px; font-weight: 600;").arg(text.name()));
    barRow->addWidget(m_close);
    barRow->addWidget(title, 1);
    // An empty space as wide as the close button balances it, so the title is centred on the bar
    // and not on what the button leaves over.
    barRow->addSpacing(m_close->sizeHint().width());
    column->addWidget(appBar);

    // The stretch gives the preview all the spare height, so a growing caption takes its room from
    // the preview.
    column->addWidget(m_isImage ? imagePreview() : fileCard(), 1);

    auto *captionBand = new QWidget(this);
    captionBand->setObjectName(QStringLiteral("previewCaptionBand"));
    captionBand->setAutoFillBackground(true);
    QPalette bandPal = captionBand->palette();
    bandPal.setColor(QPalette::Window, band);
    captionBand->setPalette(bandPal);
    auto *bandRow = new QHBoxLayout(captionBand);
    bandRow->setContentsMargins(12, 8, 12, 8);
    m_caption = new QPlainTextEdit(captionBand);
    m_caption->setObjectName(QStringLiteral("previewCaption"));
    m_caption->setPlaceholderText(QStringLiteral("Add a caption…"));
    m_caption->setTabChangesFocus(true);
    // One line at first, growing with the text up to four.
    const int line = m_caption->fontMetrics().lineSpacing();
    // The document of a QPlainTextEdit gives its height in lines, not pixels. With a line spacing
    // of 20, an empty caption is 1 * 20 + 14 = 34 pixels high, and six lines are held to 4 * 20 +
    // 14 = 94; the rest scrolls.
    const auto fitCaption = [this, line] {
        const int lines = qBound(1, int(m_caption->document()->size().height()), 4);
        m_caption->setFixedHeight(lines * line + 14);
    };
    // The signal connected next reports changes only, so the first height is set by a direct call.
    fitCaption();
    connect(m_caption->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, m_caption,
            fitCaption);
    m_caption->setStyleSheet(
        QStringLiteral("QPlainTextEdit { color: %1; background: transparent; border: none; }").arg(text.name()));
    QPalette capPal = m_caption->palette();
    capPal.setColor(QPalette::PlaceholderText, hint);
    m_caption->setPalette(capPal);
    // The filter sees a key before the text field does, which lets Enter send without first adding
    // a line break.
    m_caption->installEventFilter(this);
    // The page takes focus when pushed; typing right after the file dialog
    // closes must land in the caption, not on the page.
    setFocusProxy(m_caption);
    m_send = new QToolButton(captionBand);
    m_send->setObjectName(QStringLiteral("previewSend"));
    m_send->setText(QStringLiteral("➤"));
    m_send->setFixedSize(44, 44);
    m_send->setStyleSheet(QStringLiteral("QToolButton { background: %1; color: %2; border-radius: 22px;"
                                         " font-size: %3px; }")
                              .arg(AppTheme::primary.name(), AppTheme::css(AppTheme::onAccent))
                              .arg(Style::px(Style::Text::title)));
    m_ring = new ProgressRing(20, 2, AppTheme::onAccent, m_send);
    // Centres the 20 pixel ring in the 44 pixel button: (44 - 20) / 2 = 12. As a child of the
    // button it moves along with it.
    m_ring->move(12, 12);
    m_ring->hide();
    bandRow->addWidget(m_caption, 1);
    bandRow->addWidget(m_send, 0, Qt::AlignBottom);
    column->addWidget(captionBand);

    connect(m_send, &QToolButton::clicked, this, &MediaPreviewScreen::send);
    connect(m_close, &QToolButton::clicked, this, &MediaPreviewScreen::cancel);
}

MediaPreviewScreen::MediaPreviewScreen(const AttachmentPreview &preview, QWidget *parent)
    : MediaPreviewScreen(preview.filename, preview.isImage, preview.filePath, preview.bytes, preview.count, parent)
{
}

// "Media" serves as both singular and plural, so three pictures read "3 Media" while three files
// read "3 Files".
QString MediaPreviewScreen::title() const
{
    return m_isImage ? plural(count(), "Media", "Media") : plural(count(), "File", "Files");
}

// Bytes in memory win over a path. Bytes that cannot be decoded give the warning icon even if
// there is also a path, and with neither source the bare icon is returned without the zoom
// wrapper. The caller's layout becomes the owner of whatever comes back.
QWidget *MediaPreviewScreen::imagePreview()
{
    QWidget *view = nullptr;
    if (m_bytes && !m_bytes->isEmpty()) {
        const QImage image = QImage::fromData(*m_bytes);
        view = image.isNull() ? static_cast<QWidget *>(brokenImage()) : new FitImage(image);
    } else if (m_filePath && !m_filePath->isEmpty()) {
        view = buildLocalFileImage(*m_filePath, brokenImage(), Qt::KeepAspectRatio);
    } else {
        return brokenImage();
    }
    return new ZoomableImage(view, 1.0, 4.0, this);
}

QWidget *MediaPreviewScreen::fileCard()
{
    auto *card = new QWidget(this);
    card->setObjectName(QStringLiteral("previewFileCard"));
    auto *column = new QVBoxLayout(card);
    column->addStretch(1);
    auto *tile = new QLabel(QStringLiteral("📄"), card);
    tile->setObjectName(QStringLiteral("previewDocTile"));
    tile->setAlignment(Qt::AlignCenter);
    tile->setFixedSize(72, 72);
    tile->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: %3px; font-size: 32px;")
                            .arg(AppTheme::primary.name(), AppTheme::css(AppTheme::onAccent))
                            .arg(Style::Radius::sheet));
    column->addWidget(tile, 0, Qt::AlignHCenter);
    auto *name = new QLabel(card);
    name->setObjectName(QStringLiteral("previewFileName"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignCenter);
    name->setWordWrap(true);
    // At most three lines, then an ellipsis.
    const QFontMetrics fm(name->font());
    // elidedText() measures a single line, so the limit is three lines of 300 pixels laid end to
    // end, 900 in all; word wrap then breaks up the result.
    const QString elided = fm.elidedText(DisplayText::clean(m_filename), Qt::ElideRight, 3 * 300);
    name->setText(elided);
    name->setMaximumWidth(320);
    name->setMaximumHeight(3 * fm.lineSpacing() + 4);
    name->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600;")
                            .arg(AppTheme::textColor.name())
                            .arg(Style::px(Style::Text::emphasis)));
    column->addWidget(name, 0, Qt::AlignHCenter);
    auto *type = new QLabel(typeSubtitle(m_filename), card);
    type->setObjectName(QStringLiteral("previewFileType"));
    type->setTextFormat(Qt::PlainText);
    type->setAlignment(Qt::AlignCenter);
    type->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::muted.name()));
    column->addWidget(type, 0, Qt::AlignHCenter);
    // Only one file is named on the card and the others are just counted: a count of 5 adds "+4
    // more", and a single file adds nothing.
    if (count() > 1) {
        auto *more = new QLabel(QStringLiteral("+") + QString::number(count() - 1) + QStringLiteral(" more"), card);
        more->setObjectName(QStringLiteral("previewMore"));
        more->setTextFormat(Qt::PlainText);
        more->setAlignment(Qt::AlignCenter);
        more->setStyleSheet(QStringLiteral("color: %1;").arg(AppTheme::primary.name()));
        column->addWidget(more, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    return card;
}

// Describes a file by the part after its last dot, ignoring case: "backup.tar.gz" is looked up as
// "gz" and gives "Archive". An extension outside the table is shown in capitals, so "photo.heic"
// gives "HEIC File".
QString MediaPreviewScreen::typeSubtitle(const QString &fileName)
{
    const QString n = fileName.toLower();
    const qsizetype dot = n.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot >= 0 ? n.mid(dot + 1) : QString();
    // Built once, on the first call. Entries must be in lower case, because the name was lowered
    // before the lookup, and the first row that contains the extension wins.
    static const QList<std::pair<QStringList, const char *>> table = {
        {{"zip"}, "ZIP Archive"},
        {{"rar"}, "RAR Archive"},
        {{"7z"}, "7-Zip Archive"},
        {{"tar", "gz", "bz2"}, "Archive"},
        {{"pdf"}, "PDF Document"},
        {{"doc", "docx"}, "Word Document"},
        {{"xls", "xlsx", "csv"}, "Spreadsheet"},
        {{"ppt", "pptx"}, "Presentation"},
        {{"txt", "md", "rtf"}, "Text Document"},
        {{"mp3", "m4a", "aac", "wav", "ogg", "flac", "amr", "weba"}, "Audio File"},
        {{"mp4", "mov", "mkv", "avi", "webm", "m4v", "3gp"}, "Video File"},
        {{"apk"}, "Android Package"},
        {{"dmg", "pkg"}, "macOS Installer"},
        {{"exe", "msi"}, "Windows Installer"},
        {{"json", "xml", "yaml", "yml"}, "Data File"},
        {{"js", "ts", "dart", "py", "java", "kt", "swift", "c", "cpp", "h"}, "Source File"},
        {{"html", "htm", "css"}, "Web File"},
    };
    // Covers both a name without a dot and one that ends in a dot.
    if (ext.isEmpty())
        return QStringLiteral("File");
    for (const auto &[exts, text] : table) {
        if (exts.contains(ext))
            return QString::fromLatin1(text);
    }
    return ext.toUpper() + QStringLiteral(" File");
}

// Packs the choice into plain variants. A path or bytes that were not given still get their key,
// but with an invalid variant, which the reader takes as absent. The caption loses blanks at both
// ends, so one made of blanks alone is sent as empty.
QVariantMap MediaPreviewScreen::sendRecord() const
{
    QVariantMap record;
    record.insert(QStringLiteral("caption"), captionText().trimmed());
    record.insert(QStringLiteral("filePath"), m_filePath ? QVariant(*m_filePath) : QVariant());
    record.insert(QStringLiteral("bytes"), m_bytes ? QVariant(*m_bytes) : QVariant());
    record.insert(QStringLiteral("filename"), m_filename);
    record.insert(QStringLiteral("isImage"), m_isImage);
    return record;
}

// The reverse of sendRecord(). The empty variant of a cancel is not a map and gives no result at
// all, while a map that lacks a key leaves that field of the result at its default.
std::optional<AttachmentPreviewResult> MediaPreviewScreen::resultFromRecord(const QVariant &record)
{
    if (record.typeId() != QMetaType::QVariantMap)
        return std::nullopt;
    const QVariantMap map = record.toMap();
    AttachmentPreviewResult r;
    r.caption = map.value(QStringLiteral("caption")).toString();
    const QVariant path = map.value(QStringLiteral("filePath"));
    if (path.isValid() && !path.isNull())
        r.filePath = path.toString();
    const QVariant bytes = map.value(QStringLiteral("bytes"));
    if (bytes.isValid() && !bytes.isNull())
        r.bytes = bytes.toByteArray();
    const QVariant name = map.value(QStringLiteral("filename"));
    if (name.isValid() && !name.isNull())
        r.filename = name.toString();
    const QVariant image = map.value(QStringLiteral("isImage"));
    // Only a real boolean counts; a number or a text such as "true" is read as false.
    r.isImage = image.typeId() == QMetaType::Bool && image.toBool();
    return r;
}

QString MediaPreviewScreen::captionText() const
{
    // An input method's uncommitted text is shown in the field but is not
    // part of toPlainText(): what the field shows is what is sent.
    QString text = m_caption->toPlainText();
    // Uncommitted text sits in the layout of the cursor's paragraph, so only that block is looked
    // at.
    const QTextBlock block = m_caption->textCursor().block();
    if (const QTextLayout *layout = block.isValid() ? block.layout() : nullptr) {
        const QString preedit = layout->preeditAreaText();
        // The layout counts from the start of its block, so the block's own position is added. In
        // "ab", line break, "cd", the second block starts at 3, and uncommitted text at 1 inside
        // it goes in at 4, between c and d. The bound keeps the index within the text.
        if (!preedit.isEmpty())
            text.insert(qBound(0, block.position() + layout->preeditAreaPosition(), int(text.size())), preedit);
    }
    return text;
}

void MediaPreviewScreen::send()
{
    if (m_sending || m_finished)
        return;
    // Commit first (a real input method answers at once), and read the
    // record before the field is disabled, which may drop its input state.
    if (m_caption->hasFocus())
        QGuiApplication::inputMethod()->commit();
    const QVariantMap record = sendRecord();
    // Set before anything is reported and not cleared again here, as the page is about to close;
    // later clicks and Enter presses stop at the check above.
    m_sending = true;
    m_close->setEnabled(false);
    m_caption->setReadOnly(true);
    m_caption->setEnabled(false);
    m_send->setText(QString());
    m_ring->show();
    finish(record);
}

void MediaPreviewScreen::cancel()
{
    if (m_sending || m_finished)
        return;
    // An invalid variant is the sign for "cancelled", distinct from a sent record with an empty
    // caption.
    finish(QVariant());
}

void MediaPreviewScreen::finish(const QVariant &record)
{
    // Set before the signal goes out, so a receiver that calls back into send() or cancel() finds
    // the page already finished.
    m_finished = true;
    // Directly connected receivers run inside this line and the page is used again right after, so
    // they must not delete it themselves; deleteLater() would do.
    Q_EMIT recordReady(record);
    // The record travels by the signal: the page's own pop result stays empty.
    if (Navigator *nav = Navigator::of(this))
        nav->popPage(this);
}

bool MediaPreviewScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_caption && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Return and the keypad's Enter both send, also with Ctrl or Alt held. Only Shift lets the
        // key through to the field, where it starts a new line.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            send();
            // Swallows the key even when send() returned early, so no line break can slip into the
            // caption.
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
