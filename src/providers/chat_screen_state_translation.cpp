// The translations of ChatScreenState: the messages in view, in the chosen
// language, as the translation choices say.
#include "providers/chat_screen_state.h"

#include "chat/chat_service.h"
#include "services/translation/translate_prefs.h"
#include "services/translation/translate_service.h"
#include "utils/logging.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

// ---- Translation ----

QString ChatScreenState::messageTranslateText(const ChatMessage &message)
{
    // An empty result means there is nothing to translate, and ensureTranslation() stops on it.
    // Images give their caption, while voice notes, files and videos give nothing.
    if (message.isCall() || message.isLocation())
        return {};
    if (message.isImage())
        return message.imageDisplayCaption().trimmed();
    if (message.isVoice() || message.isFile() || message.isVideo())
        return {};
    return message.body().trimmed();
}

// Reads the stored choices once and renders with them before any request is made. Later changes to
// the choices come in through syncTranslatePrefs().
void ChatScreenState::initTranslatePrefs()
{
    const bool enabled = TranslatePrefs::isAutoEnabled();
    const QString code = TranslatePrefs::targetCode();
    m_translateService = std::make_shared<TranslateService>(m_chat->api());
    m_autoTranslate = enabled;
    m_translateTarget = code;
    rerender(Part::List);
    // Asked for on a later turn: the screen's first frame comes first.
    if (m_autoTranslate) {
        QPointer<ChatScreenState> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self)
                self->queueAutoTranslations(false);
        });
    }
}

void ChatScreenState::syncTranslatePrefs()
{
    const bool enabled = TranslatePrefs::isAutoEnabled();
    const QString code = TranslatePrefs::targetCode();
    if (enabled == m_autoTranslate && code == m_translateTarget)
        return;
    const bool languageChanged = code != m_translateTarget;
    m_autoTranslate = enabled;
    m_translateTarget = code;
    // Lines in the former language, or lines kept after the switch went off, must not stay under
    // the messages. Turning the switch on with the same language keeps what is there.
    if (languageChanged || !enabled)
        m_translations.clear();
    rerender(Part::List);
    if (m_autoTranslate)
        queueAutoTranslations(languageChanged);
}

void ChatScreenState::queueAutoTranslations(bool force)
{
    if (!m_autoTranslate)
        return;
    const QList<ChatMessage> list = m_conversation->timeline().messages();
    // Until a window is set, only the newest kTranslateDefaultWindow messages are taken. A list
    // shorter than that would give a negative start, so it is raised to 0.
    const qsizetype from = m_translateWindow ? 0 : std::max<qsizetype>(0, list.size() - kTranslateDefaultWindow);
    for (qsizetype i = from; i < list.size(); ++i) {
        const ChatMessage &m = list[i];
        if (m.id() <= 0)
            continue;
        if (m_translateWindow && !m_translateWindow->contains(m.id()))
            continue;
        if (force || !m_translations.contains(m.id()))
            ensureTranslation(m, force);
    }
}

void ChatScreenState::setTranslationWindow(const QList<qint64> &messageIds)
{
    // As a set, the same ids in another order or with repeats count as the same window and ask for
    // nothing. Translations of messages that leave the window are kept.
    QSet<qint64> window(messageIds.cbegin(), messageIds.cend());
    if (m_translateWindow && *m_translateWindow == window)
        return;
    m_translateWindow = std::move(window);
    queueAutoTranslations(false);
}

// Gathers replies that land close together into one render of the list, as each translation would
// otherwise cause its own.
void ChatScreenState::noteTranslationsChanged()
{
    if (!m_translationsRender) {
        m_translationsRender = new QTimer(this);
        m_translationsRender->setSingleShot(true);
        m_translationsRender->setInterval(kTranslationsRenderMs);
        connect(m_translationsRender, &QTimer::timeout, this, [this] { rerender(Part::List); });
    }
    // Not restarted: a steady stream of replies still shows every 50 ms.
    if (!m_translationsRender->isActive())
        m_translationsRender->start();
}

// Asks for one message's translation and stores the line. The message is taken by value because
// the coroutine can outlive the list entry it was started from.
QCoro::Task<void> ChatScreenState::ensureTranslation(ChatMessage message, bool force)
{
    const QString text = messageTranslateText(message);
    const qint64 id = message.id();
    if (text.isEmpty() || id <= 0)
        co_return;
    if (!force && m_translations.contains(id))
        co_return;
    // One request per message at a time, even when forced. If the language changes meanwhile, the
    // check after the reply notices it and asks again.
    if (m_translating.contains(id))
        co_return;
    m_translating.insert(id);
    if (!m_translateService)
        m_translateService = std::make_shared<TranslateService>(m_chat->api());
    // The local copies keep the service alive and the target fixed while the request runs,
    // whatever happens to the members.
    const std::shared_ptr<TranslateService> service = m_translateService;
    const QString target = m_translateTarget;

    QPointer<ChatScreenState> self(this);
    std::optional<TranslateResult> result;
    try {
        result = co_await service->translate(m_requests, text, target);
    } catch (const std::exception &e) {
        qCDebug(lcChat) << "Translation failed:" << e.what();
    }
    if (!self)
        co_return;
    // Taken out before the result is looked at: a failed message can then be asked for again, and
    // the repeated call below is not stopped by its own entry.
    m_translating.remove(id);
    if (!result)
        co_return;

    // The language, the switch or the text may have moved on while the
    // request ran; an old reply must not be shown under the message.
    const QList<ChatMessage> &shown = m_conversation->timeline().messages();
    const auto current = std::find_if(shown.cbegin(), shown.cend(), [&](const ChatMessage &m) { return m.id() == id; });
    // A message no longer in the list is compared by the text that was sent, so only the language
    // or the switch can make its reply outdated.
    const QString currentText = current != shown.cend() ? messageTranslateText(*current) : text;
    if (!result->isCurrentFor(currentText, m_translateTarget, m_autoTranslate)) {
        // Asks again only while the switch is on, the message is still listed and no other
        // translation has been stored for it. The copy is needed because current points into the
        // list.
        if (m_autoTranslate && current != shown.cend() && !m_translations.contains(id)) {
            const ChatMessage again = *current;
            ensureTranslation(again, false);
        }
        co_return;
    }
    m_translations.insert(id, result->displayLine());
    noteTranslationsChanged();
}

// Choosing a language also turns automatic translation on. With the same language the stored lines
// stay and only missing ones are asked for; a new one clears them and forces the whole window.
void ChatScreenState::applyTranslateLanguage(QString code)
{
    const bool languageChanged = code != m_translateTarget;
    const TranslateLang chosen = TranslatePrefs::selectLanguage(code);
    m_translateTarget = chosen.code;
    m_autoTranslate = true;
    if (languageChanged)
        m_translations.clear();
    rerender(Part::List);
    queueAutoTranslations(languageChanged);
}
