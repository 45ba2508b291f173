// The page's bundle of core utility factories. Its factories join it with the Parts that
// specify them; the bootstrap reads its contract and installs `createSailGpIdentityRuntime`.
export const CORE_PACKAGE_NAME = 'TillerwiseCorePackage';
export const CORE_PACKAGE_VERSION = 2;
export const createSailGpIdentityRuntime = undefined;
