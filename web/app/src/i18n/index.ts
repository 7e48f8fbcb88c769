// The page's own words, one catalogue per language. A view speaks the language of the core's texts
// it shows (French for the agents features, English for sessions, chat, engines and usage) and
// takes all its words from that catalogue; a view moved here keeps none in its markup.
export { en } from './en';
export { fr } from './fr';
