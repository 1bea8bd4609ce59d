// Keys as the page's handlers see them.

/**
 * Whether a key event belongs to an input method's composition, which Korean names are typed
 * through: the key (Enter among them) that ends a composition is the input method's, not the
 * page's. WebKit marks it with `isComposing` or with the key code 229.
 */
export const composing = (event) => event?.isComposing === true || event?.keyCode === 229;
