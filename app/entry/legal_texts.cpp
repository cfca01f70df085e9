#include "entry/legal_texts.h"

#include "shell/build_settings.h"

#include <initializer_list>

namespace mw {

namespace {

// Replaces {EMPRESA} wherever it stands in either document. It is read as Latin-1, unlike the
// paragraphs, so keep it to plain ASCII: an accented letter saved as UTF-8 would come out as two
// wrong characters.
const char *const kCompany = "Murmelwick.inc";

// Turns the literals into one section, keeping their order. The compiler joins neighbouring
// literals, so a paragraph ends at a comma and not at the end of a source line. Leaving out a
// comma silently merges two paragraphs, and leaving out the space at the end of a continued line
// glues two words together.
LegalSection section(const char *title, std::initializer_list<const char *> paragraphs)
{
    LegalSection s;
    // The literals hold accented Portuguese text, so they have to be decoded as UTF-8; reading
    // them as Latin-1 would garble each accent.
    s.title = QString::fromUtf8(title);
    for (const char *p : paragraphs)
        s.paragraphs << QString::fromUtf8(p);
    return s;
}

QList<LegalSection> termsOfUse()
{
    return {
        section("1. Aceitação e sobre o serviço",
                {
                    "Estes Termos de Uso regem o uso do Murmelwick, aplicativo de mensagens e chamadas para "
                    "computador oferecido pela {EMPRESA}. Ao criar uma conta ou usar o aplicativo, você declara "
                    "que leu, entendeu e aceita estes Termos e a Política de Privacidade.",
                    "O Murmelwick permite trocar mensagens de texto, arquivos, fotos, vídeos e áudios em conversas "
                    "individuais e em grupos de até 50 pessoas, e fazer chamadas de voz e de vídeo com os seus "
                    "contatos.",
                    "Se você não concordar com estes Termos, não crie uma conta e não use o serviço.",
                }),
        section("2. Quem pode usar",
                {
                    "Para usar o Murmelwick você precisa ter 18 anos ou mais e capacidade legal para aceitar "
                    "estes Termos.",
                    "Você não pode usar o serviço se uma conta sua já tiver sido encerrada por violação destes "
                    "Termos, ou se a lei aplicável proibir o seu uso.",
                    "Cada conta pertence a uma única pessoa. Não é permitido criar contas em nome de outras "
                    "pessoas sem a autorização delas.",
                }),
        section("3. A sua conta e a sua segurança",
                {
                    "Ao criar a conta, você informa um e-mail, uma senha, um nome de usuário único e um nome de "
                    "exibição. Mantenha esses dados corretos e atualizados.",
                    "Você é responsável por guardar a sua senha e por tudo o que acontece na sua conta. "
                    "Recomendamos:",
                    "- usar uma senha forte, que você não use em outros serviços;",
                    "- ativar a verificação em duas etapas com um app autenticador;",
                    "- revisar de tempos em tempos a lista de dispositivos conectados e desconectar os que você "
                    "não reconhece.",
                    "Se perceber qualquer uso indevido da sua conta, troque a senha e escreva para "
                    "{EMAIL_SUPORTE}.",
                }),
        section("4. Regras de uso: o que não é permitido",
                {
                    "Ao usar o Murmelwick, você se compromete a não:",
                    "- enviar conteúdo ilegal, que incentive violência, ódio ou discriminação, ou que explore "
                    "sexualmente crianças e adolescentes;",
                    "- assediar, ameaçar, perseguir ou intimidar outras pessoas;",
                    "- enviar spam, correntes, golpes, links enganosos ou mensagens em massa não solicitadas;",
                    "- se passar por outra pessoa, empresa ou autoridade, inclusive com nomes ou fotos que levem "
                    "a engano;",
                    "- enviar programas maliciosos ou tentar acessar contas, dados ou sistemas sem autorização;",
                    "- atrapalhar o funcionamento do serviço, sobrecarregá-lo de propósito ou contornar limites "
                    "e bloqueios;",
                    "- violar direitos autorais, marcas ou outros direitos de terceiros.",
                    "A {EMPRESA} pode adotar as medidas descritas na seção 6 quando identificar qualquer uma "
                    "dessas condutas.",
                }),
        section("5. O seu conteúdo",
                {
                    "As mensagens, os arquivos e as fotos que você envia continuam sendo seus. Você é responsável "
                    "pelo que compartilha e declara ter o direito de compartilhar esse conteúdo.",
                    "Para que o serviço funcione, você concede à {EMPRESA} uma autorização limitada, não "
                    "exclusiva e gratuita para armazenar, transmitir e exibir o seu conteúdo às pessoas com quem "
                    "você conversa, apenas na medida necessária para prestar o serviço.",
                    "Mensagens apagadas \"para todos\" deixam de aparecer para as outras pessoas da conversa; "
                    "cópias que elas já tenham guardado fora do aplicativo não são alcançadas.",
                }),
        section("6. Denúncias, moderação e medidas",
                {
                    "Você pode denunciar uma pessoa pelo próprio aplicativo. As denúncias são analisadas pela "
                    "equipe da {EMPRESA}, que pode ver as informações enviadas junto com a denúncia.",
                    "Conforme a gravidade e a repetição da conduta, podemos:",
                    "- enviar um aviso;",
                    "- limitar funções da conta por um período;",
                    "- suspender a conta, informando o motivo sempre que possível;",
                    "- encerrar a conta definitivamente.",
                    "Se você acredita que uma medida foi tomada por engano, escreva para {EMAIL_SUPORTE} "
                    "explicando o que aconteceu. Vamos analisar o pedido e responder pelo mesmo e-mail.",
                }),
        section("7. Selos de verificação",
                {
                    "Pessoas e empresas podem pedir um selo de verificação pelo aplicativo. O selo indica apenas "
                    "que a {EMPRESA} conferiu a identidade de quem o recebeu; ele não é um endosso do que a "
                    "pessoa ou a empresa diz ou vende.",
                    "Ninguém consegue dar um selo a si mesmo. Podemos recusar um pedido, pedir mais informações "
                    "ou retirar um selo se as informações se mostrarem falsas ou se a conta violar estes Termos.",
                }),
        section("8. Planos e pagamentos",
                {
                    "Durante a fase beta, o Murmelwick é gratuito. Não cobramos pelo uso do aplicativo nem pelas "
                    "funções disponíveis nesta versão.",
                    "Se no futuro houver planos pagos, os preços e as condições serão informados com antecedência "
                    "e nada será cobrado sem a sua concordância expressa.",
                }),
        section("9. Disponibilidade e fase beta",
                {
                    "O Murmelwick está em fase beta: funções podem mudar, ser retiradas ou apresentar falhas. "
                    "Trabalhamos para manter o serviço estável, mas não garantimos que ele fique disponível o "
                    "tempo todo ou sem erros.",
                    "Podemos interromper o serviço por curtos períodos para manutenção. Sempre que possível, "
                    "avisaremos com antecedência.",
                    "Guarde cópias do que for importante para você: o aplicativo oferece a exportação dos seus "
                    "dados nas configurações.",
                }),
        section("10. Responsabilidades",
                {
                    "A {EMPRESA} responde pelos danos que causar, nos termos da lei. Não respondemos pelo "
                    "conteúdo enviado por outras pessoas, nem por falhas causadas por terceiros, como a sua "
                    "conexão com a internet, o seu computador ou serviços que não controlamos.",
                    "Nada nestes Termos limita direitos que a lei garante a você como consumidor.",
                }),
        section("11. Encerramento",
                {
                    "Você pode excluir a sua conta a qualquer momento nas configurações do aplicativo. A exclusão "
                    "apaga o seu perfil, as suas mensagens e os seus arquivos, como descreve a Política de "
                    "Privacidade.",
                    "A {EMPRESA} pode encerrar contas que violem estes Termos de forma grave ou repetida, ou "
                    "quando a lei exigir.",
                }),
        section("12. Mudanças nestes Termos",
                {
                    "Podemos atualizar estes Termos para refletir mudanças no serviço ou na lei. A versão em "
                    "vigor aparece no topo deste documento.",
                    "Quando houver mudanças importantes, o aplicativo vai pedir que você leia e aceite a nova "
                    "versão antes de continuar a usá-lo.",
                }),
        section("13. Lei aplicável e foro",
                {
                    "Estes Termos são regidos pelas leis da República Federativa do Brasil.",
                    "Fica eleito o foro do domicílio do usuário para resolver qualquer questão relacionada a "
                    "estes Termos, conforme o Código de Defesa do Consumidor.",
                }),
        section("14. Contato",
                {
                    "Suporte e dúvidas sobre estes Termos: {EMAIL_SUPORTE}.",
                    "Assuntos de privacidade e proteção de dados: {EMAIL_PRIVACIDADE}.",
                }),
    };
}

QList<LegalSection> privacyPolicy()
{
    return {
        section("1. Quem somos e sobre este documento",
                {
                    "Esta Política de Privacidade explica como a {EMPRESA}, responsável pelo Murmelwick, trata os "
                    "dados pessoais de quem usa o aplicativo, de acordo com a Lei Geral de Proteção de Dados "
                    "Pessoais (Lei nº 13.709/2018, LGPD).",
                    "Para falar com o nosso encarregado de proteção de dados, escreva para {EMAIL_PRIVACIDADE}.",
                }),
        section("2. Quais dados coletamos",
                {
                    "Coletamos apenas o necessário para o serviço funcionar:",
                    "- dados da conta: e-mail, senha (guardada de forma protegida, nunca em texto aberto), nome "
                    "de usuário, nome de exibição, foto, status e recado;",
                    "- conteúdo: as mensagens, os arquivos, as fotos, os vídeos e os áudios que você envia, e os "
                    "grupos de que participa;",
                    "- contatos: os pedidos de contato que você envia e recebe e as pessoas que você bloqueia;",
                    "- chamadas: quem participou, quando começou e quanto durou (o áudio e o vídeo das chamadas "
                    "não são gravados);",
                    "- dispositivos: o nome do computador, o sistema, a versão do aplicativo e quando cada sessão "
                    "foi usada pela última vez;",
                    "- segurança: denúncias, pedidos de verificação e registros técnicos de acesso.",
                }),
        section("3. Para que usamos os seus dados",
                {
                    "Usamos os seus dados para:",
                    "- entregar as suas mensagens e chamadas às pessoas com quem você conversa;",
                    "- permitir que os seus amigos encontrem você pelo nome de usuário exato;",
                    "- proteger a sua conta e as outras pessoas, analisar denúncias e impedir abusos;",
                    "- cumprir obrigações legais e atender pedidos de autoridades nos limites da lei.",
                    "Não vendemos os seus dados e não os usamos para publicidade.",
                }),
        section("4. Com quem compartilhamos",
                {
                    "Os seus dados são compartilhados apenas:",
                    "- com as pessoas com quem você conversa, na medida do que você envia a elas;",
                    "- com os fornecedores que hospedam o serviço (banco de dados, armazenamento de arquivos e "
                    "servidores de chamadas), que tratam os dados em nosso nome e seguindo as nossas instruções;",
                    "- com autoridades, quando a lei exigir, por ordem judicial ou requisição válida.",
                    "O seu e-mail nunca aparece para outras pessoas.",
                }),
        section("5. Mensagens e criptografia",
                {
                    "As conexões entre o aplicativo e os nossos servidores são protegidas por criptografia em "
                    "trânsito (TLS). As chamadas de voz e de vídeo vão diretamente de um participante a outro "
                    "sempre que a rede permite, com criptografia obrigatória.",
                    "Nesta fase beta, as mensagens e os arquivos ficam guardados nos nossos servidores para que o "
                    "serviço consiga entregá-los em qualquer computador em que você entrar; eles não usam "
                    "criptografia de ponta a ponta. O acesso da equipe é restrito e registrado, e só acontece para "
                    "analisar denúncias ou cumprir a lei.",
                }),
        section("6. Por quanto tempo guardamos",
                {
                    "- as mensagens e os arquivos ficam guardados enquanto a conversa existir ou até serem "
                    "apagados \"para todos\";",
                    "- os dados da conta são apagados quando você exclui a conta;",
                    "- os registros de acesso são guardados por 6 meses, como exige o Marco Civil da Internet "
                    "(Lei nº 12.965/2014);",
                    "- denúncias e decisões de moderação podem ser guardadas pelo tempo necessário para proteger "
                    "outras pessoas e para a defesa em processos.",
                }),
        section("7. Os seus direitos",
                {
                    "A LGPD garante a você, entre outros, os direitos de:",
                    "- confirmar se tratamos os seus dados e ter acesso a eles;",
                    "- corrigir dados incompletos ou desatualizados;",
                    "- receber uma cópia dos seus dados (a exportação fica nas configurações do aplicativo);",
                    "- pedir a exclusão dos seus dados (a exclusão da conta fica nas configurações do "
                    "aplicativo);",
                    "- revogar o seu consentimento e se opor a tratamentos que considere indevidos.",
                    "Para qualquer outro pedido, escreva para {EMAIL_PRIVACIDADE}. Respondemos em até 15 dias.",
                }),
        section("8. Segurança",
                {
                    "Usamos medidas técnicas e administrativas para proteger os seus dados, como criptografia em "
                    "trânsito, senhas guardadas com algoritmos próprios para isso, regras de acesso por usuário "
                    "no banco de dados e a verificação em duas etapas opcional.",
                    "Se acontecer um incidente de segurança que possa causar risco ou dano relevante, vamos avisar "
                    "você e a Autoridade Nacional de Proteção de Dados (ANPD), como manda a lei.",
                }),
        section("9. Crianças e adolescentes",
                {
                    "O Murmelwick é destinado a pessoas com 18 anos ou mais. Não coletamos de propósito dados de "
                    "crianças e adolescentes.",
                    "Se você souber de uma conta usada por alguém com menos de 18 anos, escreva para "
                    "{EMAIL_SUPORTE}; a conta será analisada e, se for o caso, encerrada.",
                }),
        section("10. Cookies e rastreadores",
                {
                    "O aplicativo para computador não usa cookies de publicidade nem rastreadores de terceiros.",
                    "Ele guarda no seu computador apenas as suas preferências (como o tema claro ou escuro) e a "
                    "sessão de acesso, para que você não precise entrar de novo toda vez que abrir o programa.",
                }),
        section("11. Mudanças nesta política",
                {
                    "Podemos atualizar esta Política para refletir mudanças no serviço ou na lei. A versão em "
                    "vigor aparece no topo deste documento, e mudanças importantes serão avisadas no aplicativo.",
                }),
        section("12. Contato",
                {
                    "Dúvidas sobre privacidade e pedidos de titulares: {EMAIL_PRIVACIDADE}.",
                    "Controladora dos dados: {EMPRESA}.",
                }),
    };
}

} // namespace

QString legalTitle(LegalKind kind)
{
    return kind == LegalKind::terms ? QStringLiteral("Termos de Uso") : QString::fromUtf8("Política de Privacidade");
}

QString legalVersionLine()
{
    return QString::fromUtf8("Versão %1  •  novembro de 2026  •  fase beta").arg(QLatin1String(legalVersion));
}

QList<LegalSection> legalDocument(LegalKind kind) { return kind == LegalKind::terms ? termsOfUse() : privacyPolicy(); }

QString fillLegalPlaceholders(const QString &paragraph, const QString &privacyEmail, const QString &supportEmail)
{
    QString out = paragraph;
    out.replace(QLatin1String("{EMPRESA}"), QLatin1String(kCompany));
    out.replace(QLatin1String("{EMAIL_PRIVACIDADE}"), privacyEmail);
    out.replace(QLatin1String("{EMAIL_SUPORTE}"), supportEmail);
    return out;
}

// The form used for display: it reads both addresses from the build settings and hands over to the
// three-argument overload, so the list of tokens is kept in one place. A new token that needs a
// build value has to be added to both overloads.
QString fillLegalPlaceholders(const QString &paragraph)
{
    return fillLegalPlaceholders(paragraph, QString::fromUtf8(build::privacyEmail),
                                 QString::fromUtf8(build::supportEmail));
}

// Splits the marker from the text so the caller can draw its own bullet. "- enviar um aviso;"
// gives "enviar um aviso;" and true, while "Os seus dados são compartilhados apenas:" comes back
// whole with false.
QString legalDisplayText(const QString &paragraph, bool *isBullet)
{
    // The space is part of the test, so a paragraph that begins with a hyphen directly followed by
    // a word, or has a hyphen further in, counts as plain text. An empty paragraph is plain too.
    const bool bullet = paragraph.startsWith(QLatin1String("- "));
    // The pointer may be null when only the text is wanted. Otherwise it is written in both cases,
    // so a true left over from an earlier paragraph can't carry over to the next.
    if (isBullet)
        *isBullet = bullet;
    // The 2 is the length of the "- " tested above; a different marker means changing both.
    return bullet ? paragraph.mid(2) : paragraph;
}

} // namespace mw
