// Addresses of the maker's web site, web application, support and code hosting, as settings of the build
// (VITE_QOVA_* variables at build time); the paths below them are fixed by the application.

const env = import.meta.env;

export const WEBSITE_URL: string = env.VITE_QOVA_WEBSITE_URL ?? 'https://qova.app';
export const WEB_APP_URL: string = env.VITE_QOVA_WEB_APP_URL ?? 'https://app.qova.app';
export const SUPPORT_EMAIL: string = env.VITE_QOVA_SUPPORT_EMAIL ?? 'support@qova.app';

export const BILLING_URL = `${WEB_APP_URL}/settings/billing`;

/** The signalling service's address pattern and the update feed, shown in the debug bundle and on the settings page. */
export const SIGNALING_URL_PATTERN: string = `${env.VITE_QOVA_SIGNALING_ORIGIN ?? 'wss://signal.qova.app'}/ws/{roomCode}`;
export const UPDATE_FEED_URL: string = `${env.VITE_QOVA_UPDATE_ORIGIN ?? 'https://updates.qova.app'}/v1/feed/tessel/latest.json`;

/** The project's repository on the code-hosting site, where crash reports become issues. */
export const CODE_HOST_URL: string = env.VITE_QOVA_CODE_HOST_URL ?? 'https://github.com';
export const REPOSITORY = 'Orvane/qova-tessel';
export const NEW_ISSUE_URL = `${CODE_HOST_URL}/${REPOSITORY}/issues/new`;
