// Svelte's compiler settings: the defaults (plain JavaScript, no preprocessing).
export default {};
