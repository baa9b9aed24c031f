// Addresses of the maker's web site, web application, support and code hosting, as settings of the build
// (VITE_QOVA_* variables at build time); the paths below them are fixed by the application.

const env = import.meta.env;

export const WEBSITE_URL: string = env.VITE_QOVA_WEBSITE_URL ?? 'https://qova.app';
export const WEB_APP_URL: string = env.VITE_QOVA_WEB_APP_URL ?? 'https://app.qova.app';
export const SUPPORT_EMAIL: string = env.VITE_QOVA_SUPPORT_EMAIL ?? 'support@qova.app';

export const BILLING_URL = `${WEB_APP_URL}/settings/billing`;
