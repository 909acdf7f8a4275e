// A plug-in that carries nothing but the vector-math table, which reaches it
// through kiv-ox7u-math's interface sources, to check what a plug-in exports.
