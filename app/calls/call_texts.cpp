#include "calls/call_texts.h"

#include "backend/backend.h"

#include <exception>

namespace mw {

QString failureText(std::exception_ptr error)
{
    // Rethrowing is how the stored exception's type is recovered. The pointer must not be null,
    // and handlers are tried in order, so BackendError comes before the general case.
    try {
        std::rethrow_exception(error);
    } catch (const BackendError &e) {
        return e.describe();
    } catch (const std::exception &e) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Exception: erro desconhecido");
    }
}

QString callFailureText(const QString &failure)
{
    const QString lower = failure.toLower();
    if (failure.contains(QLatin1String("NotAllowed")) || lower.contains(QLatin1String("permission"))
        || lower.contains(QLatin1String("denied")))
        return QStringLiteral("O %1 bloqueou o microfone/câmera. Abra Configurações do %1 > Privacidade e segurança, "
                              "entre em Microfone e em Câmera e permita o acesso para aplicativos de desktop.")
            .arg(osName());
    if (failure.contains(QLatin1String("NotFound")) || lower.contains(QLatin1String("not found")))
        return QStringLiteral(
            "Não encontrei o microfone/câmera escolhido. Ele está conectado? Troque em Configurações > "
            "Áudio e vídeo.");
    return QStringLiteral("Não consegui iniciar a chamada: ") + failure;
}

QString groupFailureText(const QString &failure)
{
    if (failure.contains(QLatin1String("NotAllowed")) || failure.contains(QLatin1String("Permission"))
        || failure.contains(QLatin1String("permission")))
        return QStringLiteral("O %1 não liberou o microfone (ou a câmera). Abra Configurações do %1 > Privacidade e "
                              "libere o acesso.")
            .arg(osName());
    if (failure.contains(QLatin1String("NotFound")) || failure.contains(QLatin1String("DevicesNotFound"))
        || failure.toLower().contains(QLatin1String("not found")))
        return QStringLiteral("Não encontrei o microfone (ou a câmera). Conecte um aparelho ou escolha outro em "
                              "Configurações.");
    // 11 is the length of "Exception: ", so "Exception: Microfone indisponível." is shown as
    // "Microfone indisponível." without the general lead-in used below.
    if (failure.startsWith(QLatin1String("Exception: ")))
        return failure.mid(11);
    return QStringLiteral("Não consegui entrar na chamada: ") + failure;
}

} // namespace mw
