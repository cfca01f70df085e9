#include "home/emoji_data.h"

namespace mw {

// The categories of the emoji panel, in order; each list is its emojis separated by single blanks.
static QList<EmojiCategory> build()
{
    const struct {
        const char *icon, *label, *emojis;
    } table[] = {
        {"😀", "Carinhas",
         "😀 😃 😄 😁 😆 😅 😂 🤣 ☺️ 😊 😇 🙂 🙃 😉 😌 😍 🥰 😘 😗 😙 😚 😋 😛 😝 😜 🤪 🤨 🧐 🤓 😎 🤩 🥳 😏 😒 😞 😔 😟 😕 "
         "🙁 ☹️ 😣 😖 😫 😩 🥺 😢 😭 😤 😠 😡 🤬 🤯 😳 🥵 🥶 😱 😨 😰 😥 😓 🤗 🤔 🤭 🤫 🤥 😶 😐 😑 😬 🙄 😯 😦 😧 "
         "😮 😲 🥱 😴 🤤 😪 😵 🤐 🥴 🤢 🤮 🤧 😷 🤒 🤕 🤑 🤠 😈 👿 👹 👺 🤡 💩 👻 💀 ☠️ 👽 👾 🤖 "
         "🎃"},
        {"👍", "Gestos",
         "👍 👎 👌 ✌️ 🤞 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ ✋ 🤚 🖐️ 🖖 👋 🤝 🙏 ✍️ 💪 👏 🙌 👐 🤲 🤜 🤛 ✊ 👊 🙋 🙆 "
         "🙅 🤷 🤦 💁 🙇 🤳 💅 👀 👁️ 🧠 👂 👃 👄 👅"},
        {"❤️", "Símbolos",
         "❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ✨ ⭐ 🌟 💫 ⚡ 🔥 💥 💢 💯 ✅ ❌ ❓ ❗ 💤 🎶 🎵 ➕ ➖ 🔔 🔕 💬 💭 🗯️ "
         "♾️ 🆗 🆒 🆕 🔝 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪"},
        {"🐱", "Natureza",
         "🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🙈 🙉 🙊 🐔 🐧 🐦 🐤 🦆 🦉 🦇 🐺 🐗 🐴 🦄 🐝 🐛 🦋 🐌 🐞 🐢 🐍 🐙 🦑 🦀 🐠 🐟 "
         "🐬 🐳 🦈 🐊 🐘 🦒 🦓 🐾 🌵 🌲 🌸 🌹 🌻 🌈 ☁️ ⛅ ❄️ 🌙 ☀️ 🌊"},
        {"🍕", "Comida",
         "🍎 🍊 🍋 🍌 🍉 🍇 🍓 🍒 🍑 🥭 🍍 🥝 🍅 🥑 🌽 🥕 🍞 🧀 🥚 🍳 🥞 🥓 🍔 🍟 🍕 🌭 🌮 🌯 🍝 🍜 🍣 🍱 🍦 🍩 🍪 🎂 🍰 🍫 "
         "🍬 🍭 ☕ 🍵 🥤 🍺 🍻 🍷 🍹 🍾"},
        {"🎮", "Jogos e festa",
         "🎮 🕹️ 🎲 ♟️ 🎯 🎳 ⚽ 🏀 🏈 ⚾ 🎾 🏐 🏓 🏆 🥇 🥈 🥉 🎤 🎧 🎸 🎹 🥁 🎬 🎨 🎭 🎪 🎉 🎊 🎁 🎈 ⚔️ 🛡️ 🏹 "
         "🧙 🧚 🐉 💎 👑 🚗 ✈️ 🚀 🛸 🏠 🌍 🗺️ 🏖️ ⛺"},
        {"💻", "Objetos",
         "💻 🖥️ ⌨️ 🖱️ 📱 ☎️ 📞 📷 📹 🎥 📺 🔊 💡 🔋 🔌 📁 📂 📄 📎 📌 ✏️ 📝 📅 📦 🔒 🔓 🔑 ⚙️ 🔧 🔨 🧰 💰 💳 ⏰ ⌛ 🔍 🔗 📧 "
         "📬"},
    };
    QList<EmojiCategory> out;
    for (const auto &row : table)
        out.append({QString::fromUtf8(row.icon), QString::fromUtf8(row.label),
                    QString::fromUtf8(row.emojis).split(QLatin1Char(' '), Qt::SkipEmptyParts)});
    return out;
}

const QList<EmojiCategory> &emojiCategories()
{
    // Initialised once, even with several threads calling, and kept until the program ends, so
    // callers may hold the reference.
    static const QList<EmojiCategory> categories = build();
    return categories;
}

} // namespace mw
