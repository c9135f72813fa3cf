// kivo_hir component root: model resolution, libraries and domain
// discretisation.
