/*
 * Builds the form for a new channel and runs its creation. The constructor puts an app bar with a
 * Create action above a scrolling form, then wires that action and Return in the name field to
 * create(). That coroutine trims the fields, sends the request and, on success, closes the page
 * with the new Conversation as its result. It shares m_creating with render(): the flag holds back
 * a second request and drives both the button and the busy mark. After a failure the page stays
 * open with the typed text still in the fields.
 */
#include "screens/create_channel_screen.h"

#include "widgets/navigator.h"
#include "widgets/page_app_bar.h"
#include "platform/errors.h"
#include "chat/chat_service.h"
#include "theme/app_theme.h"
#include "theme/style.h"
#include "widgets/snack_bar.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
QLabel *fieldLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Style::font(Style::Text::secondary, 600));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::textColor.name()));
    return label;
}
} // namespace

CreateChannelScreen::CreateChannelScreen(const AppContext &ctx, QWidget *parent) : QWidget(parent), m_ctx(ctx)
{
    setObjectName(QStringLiteral("createChannelScreen"));
    // A QWidget subclass does not paint the background from its style sheet unless this attribute
    // is set.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#createChannelScreen { background: %1; }").arg(AppTheme::css(AppTheme::surface)));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    m_bar = new PageAppBar(QString::fromUtf8(kTitle), this);
    m_create = m_bar->addTextAction(QStringLiteral("Create"));
    outer->addWidget(m_bar);

    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: %1; }")
                              .arg(AppTheme::css(AppTheme::surface))
                          + AppTheme::scrollBarStyleSheet());
    auto *body = new QWidget(scroll);
    auto *centre = new QHBoxLayout(body);
    centre->setContentsMargins(20, 20, 20, 20);
    auto *formWidget = new QWidget(body);
    formWidget->setMaximumWidth(560);
    auto *form = new QVBoxLayout(formWidget);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(6);
    centre->addStretch(1);
    // The form outweighs the side stretches 100 to 1, so on a narrow page it takes nearly all the
    // width. Once it reaches its 560 px cap the stretches share the rest: a 1000 px body has 960
    // px inside its margins, which leaves about 200 px on each side.
    centre->addWidget(formWidget, 100, Qt::AlignTop);
    centre->addStretch(1);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    form->addWidget(fieldLabel(QStringLiteral("Channel name"), formWidget));
    m_name = new QLineEdit(formWidget);
    m_name->setObjectName(QStringLiteral("channelName"));
    m_name->setPlaceholderText(QStringLiteral("e.g. YurnTesk News"));
    m_name->setMaxLength(100);
    form->addWidget(m_name);
    form->addSpacing(10);

    form->addWidget(fieldLabel(QStringLiteral("Username (optional)"), formWidget));
    // The "@" stands in front of the text and is not part of the value.
    auto *userBox = new QFrame(formWidget);
    userBox->setObjectName(QStringLiteral("usernameBox"));
    // The frame paints the fill and the rounded corners while the line edit inside is transparent,
    // so the "@" and the text look like one field.
    userBox->setStyleSheet(QStringLiteral("#usernameBox { background: %1; border-radius: %2px; }"
                                          "#usernameBox QLineEdit { background: transparent; border: none;"
                                          " padding: 14px 16px 14px 2px; }")
                               .arg(AppTheme::fieldFill.name())
                               .arg(Style::Radius::control));
    auto *userRow = new QHBoxLayout(userBox);
    userRow->setContentsMargins(16, 0, 0, 0);
    userRow->setSpacing(0);
    auto *at = new QLabel(QStringLiteral("@"), userBox);
    at->setObjectName(QStringLiteral("usernamePrefix"));
    at->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::muted.name()));
    m_username = new QLineEdit(userBox);
    m_username->setObjectName(QStringLiteral("channelUsername"));
    m_username->setPlaceholderText(QStringLiteral("public_handle"));
    m_username->setMaxLength(64);
    userRow->addWidget(at);
    userRow->addWidget(m_username, 1);
    form->addWidget(userBox);
    form->addSpacing(10);

    form->addWidget(fieldLabel(QStringLiteral("Description (optional)"), formWidget));
    m_description = new QPlainTextEdit(formWidget);
    m_description->setObjectName(QStringLiteral("channelDescription"));
    // Tab moves on to the next control instead of being typed into the description.
    m_description->setTabChangesFocus(true);
    m_description->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: none;"
                                                " border-radius: %3px; padding: 8px 10px; }")
                                     .arg(AppTheme::fieldFill.name(), AppTheme::textColor.name())
                                     .arg(Style::Radius::control));
    const int line = QFontMetrics(m_description->font()).lineSpacing();
    // Room for three lines, plus 30 px for the padding and the document's own margin. With a line
    // spacing of 16 px that is 3 * 16 + 30 = 78 px.
    m_description->setFixedHeight(3 * line + 30);
    form->addWidget(m_description);
    form->addSpacing(14);

    auto *note = new QLabel(QString::fromUtf8(kNote), formWidget);
    note->setObjectName(QStringLiteral("channelNote"));
    note->setTextFormat(Qt::PlainText);
    note->setWordWrap(true);
    note->setFont(Style::font(Style::Text::secondary));
    note->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(AppTheme::muted.name()));
    form->addWidget(note);

    connect(m_create, &QPushButton::clicked, this, [this] { create(); });
    connect(m_name, &QLineEdit::returnPressed, this, [this] { create(); });
    render();
}

CreateChannelScreen::~CreateChannelScreen() = default;

void CreateChannelScreen::render()
{
    m_create->setEnabled(!m_creating);
    m_bar->setActionBusy(m_creating);
}

QCoro::Task<void> CreateChannelScreen::create()
{
    // render() disables only the button. Return in the name field still gets here during a
    // request, and this check turns it away.
    if (m_creating)
        co_return;
    // A name of blanks only trims to empty and is refused here, before any request is made.
    const QString name = m_name->text().trimmed();
    if (name.isEmpty()) {
        SnackBar::show(this, QString::fromUtf8(kEnterName));
        co_return;
    }
    // The page can be destroyed while the request is pending, so members may be touched after the
    // await only once this pointer has been checked.
    QPointer<CreateChannelScreen> self(this);
    QPointer<ChatService> chat(m_ctx.chat);
    if (!chat)
        co_return;
    // The texts are copied before the coroutine suspends, so typing during the request does not
    // change what is sent.
    const QString username = m_username->text().trimmed();
    const QString description = m_description->toPlainText().trimmed();
    m_creating = true;
    render();
    try {
        const Conversation channel = co_await chat->channels().createChannel(m_requests, name, username, description);
        if (!self)
            co_return;
        m_creating = false;
        if (Navigator *nav = Navigator::of(this))
            nav->popPage(this, QVariant::fromValue(channel));
        co_return;
    } catch (...) {
        if (!self)
            co_return;
        SnackBar::show(this, errorText(std::current_exception()));
    }
    // Only a caught failure on a living page gets this far; it makes the Create button usable
    // again.
    m_creating = false;
    render();
}
