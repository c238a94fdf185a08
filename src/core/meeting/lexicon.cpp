/*
 * Holds fixed word tables for six languages and two lookups over them. A table is an ordered list
 * of keys with their words: words_of returns the list under one key, and pick chains the lists of
 * several languages into one. The keys are language codes except in CURRENCIES and PERIODS, while
 * the plain word lists mix languages and have no key. Entries are views of string literals, so
 * they stay valid for the whole run and lookups copy no text. The tables are filled when the
 * program starts, so a static initialiser in another source file may still find them empty; read
 * them from functions.
 */
#include "core/meeting/lexicon.h"

namespace pv::lexicon {

// Folding drops the umlaut dots and adds no "e": "über" is entered as "uber", and the spelling
// "ueber" would be a different word. Phrases overlap on purpose of meaning: "une dizaine" and
// plain "dizaine" are separate entries, so "la dizaine" is still reached through the second.
// Bounds such as "plus de" or "less than" sit beside true approximations such as "environ" or
// "about".
const Keyed APPROX = {
    {"fr", {U"une dizaine",     U"une douzaine",      U"une quinzaine", U"une vingtaine", U"une trentaine",
            U"une quarantaine", U"une cinquantaine",  U"une centaine",  U"un millier",    U"dizaine",
            U"douzaine",        U"quinzaine",         U"vingtaine",     U"trentaine",     U"quarantaine",
            U"cinquantaine",    U"centaine",          U"millier",       U"environ",       U"a peu pres",
            U"presque",         U"approximativement", U"plus ou moins", U"autour de",     U"quelque",
            U"un peu plus de",  U"un peu moins de",   U"pas loin de",   U"plus de",       U"moins de",
            U"plus d'",         U"moins d'",          U"probablement"}},
    {"en",
     {U"about", U"roughly", U"around", U"nearly", U"near", U"almost", U"approximately", U"approx", U"close to",
      U"more than", U"just over", U"just under", U"a little over", U"a bit over", U"less than", U"some"}},
    {"de", {U"etwa",
            U"ungefahr",
            U"rund",
            U"circa",
            U"ca",
            U"zirka",
            U"fast",
            U"knapp",
            U"beinahe",
            U"an die",
            U"gut",
            U"mehr als",
            U"weniger als",
            U"uber",
            U"unter",
            U"annahernd",
            U"schatzungsweise",
            U"gegen",
            U"um die",
            U"bis zu"}},
    {"it", {U"circa",        U"quasi",          U"piu o meno",
            U"intorno a",    U"intorno ai",     U"intorno alle",
            U"una decina",   U"una dozzina",    U"una ventina",
            U"una trentina", U"una quarantina", U"una cinquantina",
            U"un centinaio", U"un migliaio",    U"oltre",
            U"piu di",       U"meno di",        U"poco piu di",
            U"poco meno di", U"all incirca",    U"approssimativamente",
            U"sui",          U"sulle"}},
    {"es", {U"unos",         U"unas",       U"alrededor de", U"cerca de",     U"casi",          U"aproximadamente",
            U"mas o menos",  U"una decena", U"una docena",   U"una veintena", U"una treintena", U"un centenar",
            U"un millar",    U"mas de",     U"menos de",     U"en torno a",   U"poco mas de",   U"poco menos de",
            U"del orden de", U"rondando",   U"aprox"}},
    {"pt", {U"cerca de",     U"aproximadamente", U"quase",          U"uns",         U"umas",
            U"por volta de", U"mais ou menos",   U"uma dezena",     U"uma duzia",   U"uma vintena",
            U"uma centena",  U"um milhar",       U"mais de",        U"menos de",    U"perto de",
            U"a volta de",   U"pouco mais de",   U"pouco menos de", U"na ordem de", U"na ordem dos",
            U"na ordem das", U"em torno de",     U"aprox",          U"superior a",  U"inferior a"}}};

// Folding changes case and accents but not punctuation, so "non, pardon" needs its own entry
// beside "non pardon"; the same goes for "nein, sorry" in German.
const Keyed CORRECTION = {
    {"fr",
     {U"non pardon", U"non, pardon", U"pardon", U"je corrige", U"je me trompe", U"enfin non", U"plutot",
      U"en fait non"}},
    {"en", {U"sorry", U"i mean", U"correction", U"scratch that", U"rather", U"actually no"}},
    {"de",
     {U"nein entschuldigung", U"entschuldigung", U"pardon", U"ich meine", U"korrektur", U"vielmehr", U"sorry",
      U"nein, sorry"}},
    {"it", {U"no scusa", U"scusa", U"scusate", U"anzi", U"cioe", U"volevo dire", U"correggo", U"pardon"}},
    {"es", {U"no perdon", U"perdon", U"disculpa", U"mejor dicho", U"o sea", U"quiero decir", U"corrijo", U"digo"}},
    {"pt", {U"nao desculpa", U"desculpa", U"desculpe", U"alias", U"ou melhor", U"quer dizer", U"corrijo", U"perdao"}}};

// "non pas" stands ahead of "pas" and "und nicht" ahead of "nicht", so a scan that stops at its
// first hit gets the whole phrase. Keep that order when adding entries.
const Keyed NEGATED_BEFORE = {{"fr", {U"et non", U"non pas", U"pas", U"au lieu de", U"plutot que"}},
                              {"en", {U"not", U"instead of", U"rather than"}},
                              {"de", {U"und nicht", U"nicht", U"statt", U"anstatt", U"anstelle von"}},
                              {"it", {U"e non", U"non", U"invece di", U"anziche", U"piuttosto che"}},
                              {"es", {U"y no", U"no", U"en lugar de", U"en vez de"}},
                              {"pt", {U"e nao", U"nao", U"em vez de", U"ao inves de"}}};

// These are word beginnings without a "*" mark, so comparing them with whole words would miss
// nearly every form. Verbs that change their stem need two entries: Spanish "sugier" reaches
// "sugiere" and "suger" reaches "sugerimos". German splits its verb, "schlagt ... vor", which is
// why "schlagt" is listed apart from "vorschlag".
const Keyed PROPOSAL = {{"fr", {U"propos", U"sugger"}},
                        {"en", {U"propos", U"suggest"}},
                        {"de", {U"vorschlag", U"vorgeschlagen", U"schlagt", U"schlagen vor"}},
                        {"it", {U"propon", U"propost", U"suggerisc", U"suggerit"}},
                        {"es", {U"propon", U"propuest", U"sugier", U"suger"}},
                        {"pt", {U"propo", U"propost", U"sugir", U"suger"}}};

// The comma or full stop belongs to entries such as "non," and "no.": a bare "no" would also hit
// ordinary Spanish negation, as in "no sabemos". German "nein" needs no such mark, since its plain
// negation is another word, "nicht". An apostrophe is written as a space here ("pas d accord"),
// whereas FUTURE spells it out ("s'attend*"), so a new entry has to follow its own table.
const Keyed REFUSAL = {
    {"fr", {U"non,", U"non.", U"non je", U"refus", U"on reste", U"rejet", U"pas d accord", U"trop tot", U"on garde"}},
    {"en", {U"no,", U"no.", U"rejected", U"declin", U"we stay", U"we keep", U"not approved", U"turned down"}},
    {"de", {U"nein", U"abgelehnt", U"lehnen ab", U"wir bleiben", U"bleibt bei", U"nicht einverstanden", U"zu fruh"}},
    {"it", {U"no,", U"no.", U"rifiut", U"respint", U"restiamo", U"rimaniamo", U"non sono d accordo", U"troppo presto"}},
    {"es", {U"no,", U"no.", U"rechaz", U"nos quedamos", U"seguimos con", U"no estoy de acuerdo", U"demasiado pronto"}},
    {"pt", {U"nao,", U"nao.", U"recus", U"rejeit", U"ficamos", U"mantemos", U"nao concordo", U"muito cedo"}}};

// Overlaps with DOWN: English "down" and German "minus" are in both tables, so a hit here does not
// rule out a hit there. French differs in form, with "baisse de" here and the bare "baisse" in
// DOWN.
const Keyed LOSS = {
    {"fr", {U"perd", U"perdu", U"perte", U"pertes", U"deficit", U"negati", U"moins", U"baisse de", U"recul de"}},
    {"en", {U"lost", U"loses", U"loss", U"down", U"minus", U"deficit"}},
    {"de", {U"verlust", U"verliert", U"verloren", U"minus", U"defizit", U"ruckgang von"}},
    {"it", {U"perdita", U"perde", U"perso", U"meno", U"deficit", U"calo di"}},
    {"es", {U"perdida", U"pierde", U"perdio", U"menos", U"deficit", U"caida de"}},
    {"pt", {U"prejuizo", U"perda", U"perde", U"perdeu", U"menos", U"deficit", U"queda de"}}};

// Words that join the two ends of a range, as in "5 to 10". The one-letter entries have to be
// compared with whole words, because as substrings they would be found in almost any sentence.
// French "a" is the folded "à" and looks the same as the verb "a", so the word alone proves no
// range.
const Keyed RANGE_LINK = {{"fr", {U"et", U"ou", U"a"}},      {"en", {U"and", U"or", U"to"}},
                          {"de", {U"und", U"oder", U"bis"}}, {"it", {U"e", U"o", U"a"}},
                          {"es", {U"y", U"o", U"a"}},        {"pt", {U"e", U"ou", U"a"}}};

// Opens a range whose ends a RANGE_LINK word then joins: "between 5 and 10" takes "between" from
// here and "and" from there.
const Keyed BETWEEN = {{"fr", {U"entre"}},       {"en", {U"between"}}, {"de", {U"zwischen"}},
                       {"it", {U"tra", U"fra"}}, {"es", {U"entre"}},   {"pt", {U"entre"}}};

// Shares "ou", "or", "oder" and "o" with RANGE_LINK, so "5 ou 6" hits both tables and the
// surrounding words must decide. After folding, French "ou" also stands for "où".
const Keyed ALTERNATIVE = {{"fr", {U"soit", U"ou bien", U"ou"}},
                           {"en", {U"either", U"or"}},
                           {"de", {U"entweder", U"oder"}},
                           {"it", {U"oppure", U"o"}},
                           {"es", {U"o bien", U"o"}},
                           {"pt", {U"ou entao", U"ou"}}};

// Folded "passe" covers both "passe" and "passé". Some entries also belong to NEGATED_BEFORE,
// namely French "au lieu de" and German "statt", so one phrase can count as a change of value and
// as a rejected value.
const Keyed TRANSITION = {
    {"fr", {U"contre", U"passe", U"passer", U"passent", U"passait", U"par rapport a", U"au lieu de", U"versus", U"vs"}},
    {"en",
     {U"went from", U"go from", U"compared with", U"compared to", U"increased from", U"decreased from", U"rose from",
      U"fell from", U"grew from", U"dropped from", U"up from", U"down from", U"versus", U"vs", U"against"}},
    {"de",
     {U"gegenuber", U"im vergleich zu", U"verglichen mit", U"von", U"stieg von", U"sank von", U"ging von", U"statt",
      U"nach"}},
    {"it",
     {U"rispetto a", U"contro", U"passato da", U"passata da", U"passa da", U"e salito da", U"e sceso da", U"dai",
      U"dagli"}},
    {"es",
     {U"frente a", U"frente al", U"comparado con", U"en comparacion con", U"paso de", U"pasa de", U"subio de",
      U"bajo de", U"respecto a", U"respecto al"}},
    {"pt",
     {U"contra", U"face a", U"em comparacao com", U"comparado com", U"passou de", U"passa de", U"subiu de", U"caiu de",
      U"em relacao a", U"em relacao ao"}}};

// The star matters here. "ancien*" also takes "ancienne" and "anciens", while "an" has none,
// because "an*" would take "ancien" and "annee" too. German lists "neu", "neue" and "neuer" one by
// one, since "neu*" would also take the number "neun"; Portuguese "novo" and "nova" likewise keep
// clear of "nove" and "novembro".
const Keyed TEMPORAL = {
    {"fr", {U"avant",    U"apres",     U"ancien*",    U"nouveau",  U"nouvelle", U"actuel*", U"maintenant",
            U"aujourd",  U"hier",      U"precedent*", U"initial*", U"final*",   U"debut",   U"fin",
            U"dernier*", U"prochain*", U"semaine",    U"mois",     U"annee",    U"an",      U"trimestre"}},
    {"en",
     {U"before", U"after", U"old", U"new", U"current", U"previous", U"now", U"today", U"last", U"next", U"week",
      U"month", U"year", U"quarter"}},
    {"de", {U"vorher",   U"nachher", U"alt",      U"neu",      U"neue",      U"neuer",       U"aktuell*",
            U"jetzt",    U"heute",   U"gestern",  U"vorjahr*", U"vormonat*", U"vorquartal*", U"bisher*",
            U"kunftig*", U"letzte*", U"nachste*", U"woche",    U"monat",     U"jahr",        U"quartal"}},
    {"it",
     {U"prima", U"dopo", U"vecchi*", U"nuov*", U"attual*", U"ora", U"adesso", U"oggi", U"ieri", U"precedent*",
      U"scors*", U"prossim*", U"settimana", U"mese", U"anno", U"trimestre"}},
    {"es",
     {U"antes", U"despues", U"antigu*", U"nuev*", U"actual*", U"ahora", U"hoy", U"ayer", U"anterior*", U"pasad*",
      U"proxim*", U"semana", U"mes", U"ano", U"trimestre"}},
    {"pt",
     {U"antes", U"depois", U"antig*", U"novo", U"nova", U"atual*", U"agora", U"hoje", U"ontem", U"anterior*",
      U"passad*", U"proxim*", U"semana", U"mes", U"ano", U"trimestre"}}};

// French needs several stems because the verb changes: "prevoi*" for "prevoit", "prevoy*" for
// "prevoyons" and "prevu*" for the participle. A shorter "prev*" would also take "prevenir".
// Portuguese spells out "previsao" and "previsoes", whose endings differ.
const Keyed FUTURE = {
    {"fr",
     {U"prevoi*", U"prevoy*", U"prevu*", U"prevision*", U"s'attend*", U"nous attendons", U"on attend", U"anticip*"}},
    {"en", {U"expect*", U"forecast*", U"guidance", U"anticipat*", U"outlook"}},
    {"de", {U"erwart*", U"prognos*", U"rechnen mit", U"voraussichtlich", U"ausblick"}},
    {"it", {U"previst*", U"prevision*", U"preved*", U"ci aspettiamo", U"si aspetta"}},
    {"es", {U"previst*", U"prevision*", U"prevemos", U"esperamos", U"se espera", U"pronostic*"}},
    {"pt", {U"previst*", U"previsao", U"previsoes", U"prevemos", U"esperamos", U"espera-se", U"projetamos"}}};

// A leading star matches word endings: "*ranno" takes "saranno" and "*rebbe" takes "sarebbe". The
// Italian singular futures are listed one by one, because an ending "*ra" would also take "ora",
// which TEMPORAL holds as "now". Keep the languages apart: "sera" is a future in French, Spanish
// and Portuguese but means "evening" in Italian.
const Keyed FUTURE_AUX = {{"fr",
                           {U"sera", U"seront", U"va", U"vont", U"serait", U"seraient", U"pourrait", U"pourraient",
                            U"suffirait", U"suffiraient", U"faudrait", U"devrait", U"devraient"}},
                          {"en", {U"will", U"won't", U"would", U"going to", U"should be", U"could be"}},
                          {"de", {U"wird", U"werden", U"sollte", U"sollten"}},
                          {"it", {U"sara", U"verra", U"andra", U"*rebbe", U"*rebbero", U"*ranno"}},
                          {"es",
                           {U"sera", U"seran", U"seria", U"serian", U"podria", U"podrian", U"deberia", U"deberian",
                            U"habra", U"va a", U"van a", U"vamos a"}},
                          {"pt",
                           {U"sera", U"serao", U"seria", U"seriam", U"poderia", U"poderiam", U"devera", U"deverao",
                            U"vai", U"vao", U"ira", U"irao"}}};

// Comparison words of the six languages in one list. They can stand before a FUTURE word without
// announcing a future, as "than" does in "better than expected".
const WordList COMPARED_TO_PLAN = {U"than", U"as",        U"comme", U"que",   U"wie",   U"als",
                                   U"come", U"di quanto", U"como",  U"de lo", U"do que"};

// The key is the currency, not a language, and its words come from several languages. Keys are
// lower case like the words, so looking up "CHF" gives an empty list. "r$" has its own key
// although it contains "$", so a plain search for "$" inside a text hits both. "k€" and "m€" also
// carry a scale, which the key does not tell.
const Keyed CURRENCIES = {
    {"€", {U"€", U"k€", U"m€", U"eur", U"euro", U"euros"}},
    {"$", {U"$", U"usd", U"dollar", U"dollars", U"dolar", U"dolares", U"dollaro", U"dollari"}},
    {"r$", {U"r$", U"brl", U"reais"}},
    {"£",
     {U"£", U"gbp", U"pound", U"pounds", U"livre", U"livres", U"pfund", U"sterlina", U"sterline", U"libra", U"libras"}},
    {"chf", {U"chf", U"franc", U"francs", U"franken", U"franchi", U"francos"}}};

// "plus", "piu", "mas" and "mais" also open phrases in APPROX: in "plus de 100" the word gives a
// bound, not a rise. Irregular past forms such as "grew" and "rose" are spelled out because no
// stem of the present form reaches them.
const Keyed UP = {
    {"fr", {U"hausse", U"augment", U"progress", U"croissance", U"plus"}},
    {"en", {U"up", U"increase", U"grew", U"growth", U"rose", U"higher"}},
    {"de", {U"anstieg", U"gestiegen", U"steigerung", U"wachstum", U"zuwachs", U"plus", U"hoher", U"erhoht"}},
    {"it", {U"aumento", U"aumentat", U"crescita", U"cresciut", U"salit", U"rialzo", U"piu"}},
    {"es", {U"aumento", U"aument", U"crecimiento", U"crecio", U"subida", U"subio", U"alza", U"mas"}},
    {"pt", {U"aumento", U"aument", U"crescimento", U"cresceu", U"subida", U"subiu", U"alta", U"mais"}}};

// Italian has both "calo" and "calat", since the shared beginning "cal" would also open "calcolo"
// and "calendario".
const Keyed DOWN = {
    {"fr", {U"baisse", U"diminu", U"recul", U"chute", U"repli"}},
    {"en", {U"down", U"decrease", U"decline", U"fell", U"lower", U"drop"}},
    {"de", {U"ruckgang", U"gesunken", U"rucklaufig", U"minus", U"sank", U"niedriger", U"verringert", U"einbruch"}},
    {"it", {U"calo", U"calat", U"diminu", U"riduzione", U"ridott", U"scesa", U"sceso", U"flessione"}},
    {"es", {U"caida", U"cayo", U"disminu", U"descenso", U"bajada", U"bajo", U"reduccion", U"redujo"}},
    {"pt", {U"queda", U"caiu", U"diminu", U"reducao", U"reduziu", U"descida", U"baixa", U"recuo"}}};

// The position is the month: index 0 is January and 11 is December, so a list needs its twelve
// entries in order. The stems are as long as it takes to tell months apart: French "juin" and
// "juil" share their first three letters, whereas English manages with three.
const Keyed MONTHS = {
    {"fr", {U"janv", U"fevr", U"mars", U"avri", U"mai", U"juin", U"juil", U"aout", U"sept", U"octo", U"nove", U"dece"}},
    {"en", {U"jan", U"feb", U"mar", U"apr", U"may", U"jun", U"jul", U"aug", U"sep", U"oct", U"nov", U"dec"}},
    {"de", {U"janu", U"febr", U"marz", U"apri", U"mai", U"juni", U"juli", U"augu", U"sept", U"okto", U"nove", U"deze"}},
    {"it",
     {U"genn", U"febb", U"marz", U"apri", U"magg", U"giug", U"lugl", U"agos", U"sett", U"otto", U"nove", U"dice"}},
    {"es",
     {U"ener", U"febr", U"marz", U"abri", U"mayo", U"juni", U"juli", U"agos", U"sept", U"octu", U"novi", U"dici"}},
    {"pt",
     {U"jane", U"feve", U"marc", U"abri", U"maio", U"junh", U"julh", U"agos", U"sete", U"outu", U"nove", U"deze"}}};

// Index 0 is Monday and 6 is Sunday. Four letters keep Italian "mart" (Tuesday) apart from "marz"
// (March), and German "mont" apart from "monat", the word for month.
const Keyed DAYS = {{"fr", {U"lun", U"mar", U"mer", U"jeu", U"ven", U"sam", U"dim"}},
                    {"en", {U"mon", U"tue", U"wed", U"thu", U"fri", U"sat", U"sun"}},
                    {"de", {U"mont", U"dien", U"mitt", U"donn", U"frei", U"sams", U"sonn"}},
                    {"it", {U"lune", U"mart", U"merc", U"giov", U"vene", U"saba", U"dome"}},
                    {"es", {U"lune", U"mart", U"mier", U"juev", U"vier", U"saba", U"domi"}},
                    {"pt", {U"segu", U"terc", U"quar", U"quin", U"sext", U"saba", U"domi"}}};

// Covers half-years as well as quarters: "semestre", "semester" and "halbjahr" are in the list, so
// a hit does not fix the length of the period at three months.
const WordList QUARTER_WORDS = {U"trimestre", U"quarter", U"quartal",  U"trimestri", U"q1",
                                U"q2",        U"q3",      U"q4",       U"t1",        U"t2",
                                U"t3",        U"t4",      U"semestre", U"semester",  U"halbjahr"};

// Keys are French period names, not language codes, so pick with a list of languages returns
// nothing here. Each list mixes the languages, and every wording under a key stands for the same
// period: "weekly" and "pro woche" both lead to "semaine".
const Keyed PERIODS = {{"jour",
                        {U"quotidien", U"par jour", U"daily", U"per day", U"taglich", U"pro tag", U"giornalier",
                         U"al giorno", U"diario", U"al dia", U"por dia"}},
                       {"semaine",
                        {U"hebdo", U"par semaine", U"weekly", U"per week", U"wochentlich", U"pro woche", U"settimanal",
                         U"semanal", U"por semana", U"a la semana"}},
                       {"mois",
                        {U"mensuel", U"par mois", U"monthly", U"per month", U"monatlich", U"pro monat", U"mensil",
                         U"al mese", U"mensual", U"al mes", U"por mes", U"mensal"}},
                       {"trimestre",
                        {U"trimestriel", U"par trimestre", U"quarterly", U"per quarter", U"quartalsweise",
                         U"vierteljahrlich", U"trimestral"}},
                       {"an",
                        {U"annuel", U"par an", U"annual", U"yearly", U"per year", U"jahrlich", U"pro jahr", U"annual",
                         U"all anno", U"anual", U"al ano", U"por ano"}}};

// Mixes whole words with stems: "complessiv" reaches "complessivo" and "complessiva", and "gesamt"
// also opens compounds such as "gesamtkosten".
const WordList TOTAL_WORDS = {U"total",     U"ensemble", U"global",    U"overall", U"sum",    U"somme",
                              U"enveloppe", U"gesamt",   U"insgesamt", U"summe",   U"totale", U"complessiv",
                              U"en total",  U"suma",     U"no total",  U"soma"};

// "ano" serves twice, as the Portuguese word and as the folded Spanish "año"; "data" is the word
// for date in both Italian and Portuguese.
const WordList DATE_TITLE_WORDS = {U"date", U"annee", U"year", U"an",    U"datum",
                                   U"jahr", U"data",  U"anno", U"fecha", U"ano"};

// First is the label for before, second the one for after. They keep capitals and accents, so
// "Après" does not equal the folded "apres" of TEMPORAL. The value is a pair and not a word list,
// so words_of cannot read this table.
const std::vector<std::pair<std::string_view, std::pair<std::u32string_view, std::u32string_view>>> BEFORE_AFTER = {
    {"fr", {U"Avant", U"Après"}}, {"en", {U"Before", U"After"}},  {"de", {U"Vorher", U"Nachher"}},
    {"it", {U"Prima", U"Dopo"}},  {"es", {U"Antes", U"Después"}}, {"pt", {U"Antes", U"Depois"}}};

// The same six codes key the language tables. A code added only here raises no error: words_of
// would give an empty list for it, so a new language needs an entry in each of those tables. The
// elements are views, so the list must be turned into strings before it can go to pick.
const std::vector<std::string_view> LANGS = {"fr", "en", "de", "it", "es", "pt"};

// Linear search in which the first match wins, so a second entry with the same key would stay
// hidden. The result refers into the table itself; do not pass a temporary table.
const WordList& words_of(const Keyed& table, std::string_view key) {
  // Static, so the reference returned for an absent key outlives the call.
  static const WordList none;
  // The binding must stay a reference: with a plain "auto" the returned list would belong to a
  // loop copy that is gone after the return.
  for (const auto& [k, words] : table)
    if (k == key) return words;
  return none;
}

// The result owns its views but not the characters, which belong to the literals.
std::vector<std::u32string_view> pick(const Keyed& table, const std::vector<std::string>& langs) {
  std::vector<std::u32string_view> out;
  for (const auto& lang : langs) {
    const auto& words = words_of(table, lang);
    // Appending keeps table order within language order. For MONTHS with "fr" and "es" the result
    // has 24 entries, and "sept" stands at 8 and again at 20; index modulo 12 still gives the
    // month.
    out.insert(out.end(), words.begin(), words.end());
  }
  return out;
}

}  // namespace pv::lexicon
