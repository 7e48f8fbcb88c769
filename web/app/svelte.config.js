// Svelte 5 reads the TypeScript of components itself: no preprocessing step.
export default {};
