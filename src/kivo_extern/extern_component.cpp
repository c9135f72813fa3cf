// kivo_extern component root: external function libraries and the property
// provider.
